// The math functions the self-contained release binary uses, without
// loading libm at every start.
//
// Loading libm costs about a tenth of what a `vez --build-identity` costs
// in all (every SSH worker, helper probe and completion key press starts
// one), yet the program's own code needs only whole-number rounding, done
// exactly here. The rest are SQLite's SQL math functions and a few paths of
// the XML and regular-expression libraries that vez does not take: each
// stands in for libm's own, and its first call opens libm.so.6, looks the
// real function up and keeps it, so later calls cost one indirect jump.
// libm itself cannot be linked in, as its objects need the C library's
// private symbols and a helper runs on hosts with other C libraries.
//
// Only the release link compiles this file; it must define every libm
// function the binary names, or the link would keep libm as a dependency
// (the release build's `--as-needed` then shows it in `ldd`).

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

[[noreturn]] void cannot_load(const char* name) noexcept {
  const char* why = dlerror();
  const char* parts[] = {"vez: cannot load ", name, " from libm.so.6: ",
                         why != nullptr ? why : "not found", "\n"};
  for (const char* part : parts) {
    // Best effort: nothing is left to do but stop.
    [[maybe_unused]] auto written = ::write(STDERR_FILENO, part, std::strlen(part));
  }
  std::abort();
}

void* libm_symbol(const char* name) noexcept {
  static void* const handle = ::dlopen("libm.so.6", RTLD_NOW | RTLD_LOCAL);
  void* symbol = handle != nullptr ? ::dlsym(handle, name) : nullptr;
  if (symbol == nullptr) cannot_load(name);
  return symbol;
}

// Beyond this magnitude every double is a whole number (and so are the
// infinities; a NaN fails the comparison).
constexpr double kAllWhole = 4503599627370496.0;  // 2^52

// Towards zero; exact below kAllWhole, where the conversion is.
double whole_part(double x) { return static_cast<double>(static_cast<long long>(x)); }

}  // namespace

// The roundings are exact and keep the sign of zero as libm does
// (trunc(-0.4) is -0).
extern "C" [[gnu::visibility("hidden")]] double trunc(double x) {
  if (!(__builtin_fabs(x) < kAllWhole)) return x;
  return __builtin_copysign(whole_part(x), x);
}

// Halves away from zero. The fraction is taken exactly (x - trunc(x)),
// never by adding 0.5, which rounds 0.49999999999999994 up.
extern "C" [[gnu::visibility("hidden")]] double round(double x) {
  if (!(__builtin_fabs(x) < kAllWhole)) return x;
  double whole = whole_part(x);
  const double fraction = x - whole;
  if (fraction >= 0.5) whole += 1.0;
  if (fraction <= -0.5) whole -= 1.0;
  return __builtin_copysign(whole, x);
}

extern "C" [[gnu::visibility("hidden")]] double ceil(double x) {
  if (!(__builtin_fabs(x) < kAllWhole)) return x;
  double whole = whole_part(x);
  if (whole < x) whole += 1.0;
  return __builtin_copysign(whole, x);
}

// Hidden, so that the binary does not export them in libm's place.
#define VEZ_LIBM_UNARY(name)                                                         \
  extern "C" [[gnu::visibility("hidden")]] double name(double x) {                   \
    static auto* const real = reinterpret_cast<double (*)(double)>(libm_symbol(#name)); \
    return real(x);                                                                  \
  }
#define VEZ_LIBM_BINARY(name)                                                        \
  extern "C" [[gnu::visibility("hidden")]] double name(double x, double y) {         \
    static auto* const real =                                                        \
        reinterpret_cast<double (*)(double, double)>(libm_symbol(#name));            \
    return real(x, y);                                                               \
  }

VEZ_LIBM_UNARY(acos)
VEZ_LIBM_UNARY(acosh)
VEZ_LIBM_UNARY(asin)
VEZ_LIBM_UNARY(asinh)
VEZ_LIBM_UNARY(atan)
VEZ_LIBM_UNARY(atanh)
VEZ_LIBM_UNARY(cos)
VEZ_LIBM_UNARY(cosh)
VEZ_LIBM_UNARY(exp)
VEZ_LIBM_UNARY(log)
VEZ_LIBM_UNARY(sin)
VEZ_LIBM_UNARY(sinh)
VEZ_LIBM_UNARY(sqrt)
VEZ_LIBM_UNARY(tan)
VEZ_LIBM_UNARY(tanh)
VEZ_LIBM_BINARY(atan2)
VEZ_LIBM_BINARY(fmod)
VEZ_LIBM_BINARY(pow)
