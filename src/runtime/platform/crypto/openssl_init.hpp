// OpenSSL, set up once for the whole process.
#pragma once

namespace tarv::platform::crypto {

// Sets OpenSSL up without its clean-up at exit; call before any other use
// of OpenSSL (or of libcurl, which uses it). Threads of the runtime may
// still be in a TLS transfer or a digest while the process exits: the
// clean-up would free what they use, and what a thread set up for itself
// (its error queue, its random generators) would be lost once the thread
// ends after it. The process's memory goes back with the process anyway.
// Has no effect when OpenSSL was set up before.
void init_openssl();

// Runs `handler` first thing when OpenSSL cleans up at exit, before it
// frees anything. That happens only when OpenSSL was set up with its
// clean-up (by someone else, before init_openssl); otherwise never.
void before_openssl_cleanup(void (*handler)());

}  // namespace tarv::platform::crypto
