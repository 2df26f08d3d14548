// OpenSSL and the end of the host process.
#pragma once

namespace tarv::interface {

// Called when the module is imported. When OpenSSL is not set up yet, sets
// it up without its clean-up at exit (see crypto::init_openssl). When the
// host set it up first with that clean-up (a Python host that imported
// hashlib or ssl before the module), the clean-up would free what the
// runtime's threads may still be using: the shared runtime is then ended
// (its threads stopped, for a few seconds at most) just before OpenSSL
// cleans up. Calls after the first do nothing.
void prepare_openssl_for_exit();

}  // namespace tarv::interface
