// libcurl is loaded when the first S3 request needs it, not at process
// start. Linked the usual way, it and the dozen libraries it pulls in (TLS,
// Kerberos, LDAP, IDN, HTTP/2, ...) would be mapped and relocated by every
// vez process, and most never speak HTTP: SSH helpers, completion key
// presses, local copies. So the program is not linked against libcurl;
// this file defines the curl entry points the transport calls, and each
// forwards to the library's own, found once with dlopen and dlsym.
//
// When libcurl.so.4 cannot be loaded, every entry point fails the way curl
// reports failures (a null handle, CURLE_FAILED_INIT, CURLSHE_NOT_BUILT_IN)
// and the transport reports the request as failed. Adding a curl call to
// the transport means adding its entry point here.
//
// The variadic setters pass on exactly one argument, whose type curl
// encodes in the option number (long, pointer or curl_off_t).
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>

namespace {

struct CurlLibrary {
  bool loaded = false;
  CURLcode (*global_init)(long) = nullptr;
  CURL* (*easy_init)() = nullptr;
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...) = nullptr;
  CURLcode (*easy_perform)(CURL*) = nullptr;
  void (*easy_cleanup)(CURL*) = nullptr;
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...) = nullptr;
  void (*easy_reset)(CURL*) = nullptr;
  const char* (*easy_strerror)(CURLcode) = nullptr;
  CURLSH* (*share_init)() = nullptr;
  CURLSHcode (*share_setopt)(CURLSH*, CURLSHoption, ...) = nullptr;
  CURLSHcode (*share_cleanup)(CURLSH*) = nullptr;
  curl_slist* (*slist_append)(curl_slist*, const char*) = nullptr;
  void (*slist_free_all)(curl_slist*) = nullptr;
};

template <class F>
bool find(void* library, const char* name, F& out) {
  out = reinterpret_cast<F>(::dlsym(library, name));
  return out != nullptr;
}

// Loaded on first use, once, by whichever thread gets there first; never
// unloaded.
const CurlLibrary& curl() {
  static const CurlLibrary library = [] {
    CurlLibrary c;
    void* handle = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!handle) return c;
    c.loaded = find(handle, "curl_global_init", c.global_init) &&
               find(handle, "curl_easy_init", c.easy_init) &&
               find(handle, "curl_easy_setopt", c.easy_setopt) &&
               find(handle, "curl_easy_perform", c.easy_perform) &&
               find(handle, "curl_easy_cleanup", c.easy_cleanup) &&
               find(handle, "curl_easy_getinfo", c.easy_getinfo) &&
               find(handle, "curl_easy_reset", c.easy_reset) &&
               find(handle, "curl_easy_strerror", c.easy_strerror) &&
               find(handle, "curl_share_init", c.share_init) &&
               find(handle, "curl_share_setopt", c.share_setopt) &&
               find(handle, "curl_share_cleanup", c.share_cleanup) &&
               find(handle, "curl_slist_append", c.slist_append) &&
               find(handle, "curl_slist_free_all", c.slist_free_all);
    return c;
  }();
  return library;
}

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) {
  const CurlLibrary& c = curl();
  return c.loaded ? c.global_init(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init(void) {
  const CurlLibrary& c = curl();
  return c.loaded ? c.easy_init() : nullptr;
}

// These keep curl's own signatures, an enumeration before the "...", which
// clang warns about in va_start; the enumerations are int-sized.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wvarargs"
#endif

CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
  const CurlLibrary& c = curl();
  if (!c.loaded) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, option);
  CURLcode result;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    result = c.easy_setopt(handle, option, va_arg(args, long));
  } else if (option < CURLOPTTYPE_OFF_T) {
    result = c.easy_setopt(handle, option, va_arg(args, void*));  // also function pointers
  } else if (option < CURLOPTTYPE_BLOB) {
    result = c.easy_setopt(handle, option, va_arg(args, curl_off_t));
  } else {
    result = c.easy_setopt(handle, option, va_arg(args, void*));
  }
  va_end(args);
  return result;
}

CURLcode curl_easy_perform(CURL* handle) {
  const CurlLibrary& c = curl();
  return c.loaded ? c.easy_perform(handle) : CURLE_FAILED_INIT;
}

void curl_easy_cleanup(CURL* handle) {
  const CurlLibrary& c = curl();
  if (c.loaded) c.easy_cleanup(handle);
}

CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
  const CurlLibrary& c = curl();
  if (!c.loaded) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, info);
  CURLcode result = c.easy_getinfo(handle, info, va_arg(args, void*));
  va_end(args);
  return result;
}

void curl_easy_reset(CURL* handle) {
  const CurlLibrary& c = curl();
  if (c.loaded) c.easy_reset(handle);
}

const char* curl_easy_strerror(CURLcode code) {
  const CurlLibrary& c = curl();
  return c.loaded ? c.easy_strerror(code) : "libcurl.so.4 could not be loaded";
}

CURLSH* curl_share_init(void) {
  const CurlLibrary& c = curl();
  return c.loaded ? c.share_init() : nullptr;
}

CURLSHcode curl_share_setopt(CURLSH* share, CURLSHoption option, ...) {
  const CurlLibrary& c = curl();
  if (!c.loaded) return CURLSHE_NOT_BUILT_IN;
  va_list args;
  va_start(args, option);
  CURLSHcode result;
  if (option == CURLSHOPT_SHARE || option == CURLSHOPT_UNSHARE) {
    result = c.share_setopt(share, option, va_arg(args, int));
  } else {
    result = c.share_setopt(share, option, va_arg(args, void*));
  }
  va_end(args);
  return result;
}

#if defined(__clang__)
#pragma clang diagnostic pop
#endif

CURLSHcode curl_share_cleanup(CURLSH* share) {
  const CurlLibrary& c = curl();
  return c.loaded ? c.share_cleanup(share) : CURLSHE_NOT_BUILT_IN;
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
  const CurlLibrary& c = curl();
  return c.loaded ? c.slist_append(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  const CurlLibrary& c = curl();
  if (c.loaded) c.slist_free_all(list);
}

}  // extern "C"
