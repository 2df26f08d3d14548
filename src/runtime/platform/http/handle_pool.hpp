// The curl handles the client's requests run on, kept for the life of the
// process so that a request reuses what an earlier one set up: an open
// connection to the same place, its TLS session and the CA store read
// from the CA file.
//
// A lease lends one handle to one thread. When the lease ends, the
// handle's options are reset (nothing of the finished request, no
// pointer into it, stays behind) and the handle waits, with its idle
// connections, for the next lease; beyond kIdleHandles waiting handles
// it is closed instead. A handle keeps at most kConnectionsPerHandle idle
// connections (libcurl closes the oldest beyond that, and any that
// stayed idle too long). So the process keeps a bounded number of
// connections open, however many requests run at once.
//
// libcurl reuses a connection only for the same scheme, host and port,
// the same connect-to target and the same TLS settings (the CA file,
// verification on): a request after TARV_HTTP_CONNECT_TO or
// SSL_CERT_FILE changed gets a connection of its own, and a connection
// the server closed meanwhile is replaced (a request that met such a
// connection is sent again on a new one, unless it was marked
// Request::send_once and so never takes a kept connection). TLS sessions and name
// look-ups are shared between the handles under locks; connections are
// not (libcurl 7.88 does not support sharing its connection cache
// between threads).
//
// A process forked from one that made requests starts a pool of its own
// and never uses the handles it inherited: their connections belong to
// the parent. The pool is never destroyed: transfers may still run while
// the process exits, and the system closes the connections.
#pragma once

#include <curl/curl.h>

#include <cstddef>

namespace tarv::platform::http {

inline constexpr std::size_t kIdleHandles = 16;
inline constexpr long kConnectionsPerHandle = 2;

class HandlePool;

class PooledHandle {
 public:
  // An idle handle, or a new one when none waits (libcurl and OpenSSL are
  // set up first, once per process). Throws InternalFailure when libcurl
  // cannot make one.
  PooledHandle();
  ~PooledHandle();
  PooledHandle(const PooledHandle&) = delete;
  PooledHandle& operator=(const PooledHandle&) = delete;

  CURL* get() const { return handle_; }

 private:
  HandlePool* pool_;
  CURL* handle_;
};

}  // namespace tarv::platform::http
