// Runs the release binary's math functions, for the end-to-end test: reads
// lines "NAME X [Y]" (hexadecimal floats) and prints each result as one,
// after a first line telling whether libm was mapped before any call and
// before a last line telling whether it is at the end.
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>

namespace {

bool libm_mapped() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find("/libm.so.6") != std::string::npos) return true;
  }
  return false;
}

using Unary = double (*)(double);
using Binary = double (*)(double, double);

// Through pointers the compiler cannot see through, so that every call
// reaches the function the link chose.
Unary volatile_unary(Unary f) {
  Unary volatile kept = f;
  return kept;
}
Binary volatile_binary(Binary f) {
  Binary volatile kept = f;
  return kept;
}

}  // namespace

int main() {
  const std::map<std::string, Unary> unary = {
      {"acos", volatile_unary(::acos)},   {"acosh", volatile_unary(::acosh)},
      {"asin", volatile_unary(::asin)},   {"asinh", volatile_unary(::asinh)},
      {"atan", volatile_unary(::atan)},   {"atanh", volatile_unary(::atanh)},
      {"ceil", volatile_unary(::ceil)},   {"cos", volatile_unary(::cos)},
      {"cosh", volatile_unary(::cosh)},   {"exp", volatile_unary(::exp)},
      {"log", volatile_unary(::log)},     {"round", volatile_unary(::round)},
      {"sin", volatile_unary(::sin)},     {"sinh", volatile_unary(::sinh)},
      {"sqrt", volatile_unary(::sqrt)},   {"tan", volatile_unary(::tan)},
      {"tanh", volatile_unary(::tanh)},   {"trunc", volatile_unary(::trunc)},
  };
  const std::map<std::string, Binary> binary = {
      {"atan2", volatile_binary(::atan2)},
      {"fmod", volatile_binary(::fmod)},
      {"pow", volatile_binary(::pow)},
  };
  std::printf("before %d\n", libm_mapped() ? 1 : 0);
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string name, x, y;
    words >> name >> x >> y;
    const double a = std::strtod(x.c_str(), nullptr);
    double result;
    if (auto u = unary.find(name); u != unary.end()) {
      result = u->second(a);
    } else if (auto b = binary.find(name); b != binary.end()) {
      result = b->second(a, std::strtod(y.c_str(), nullptr));
    } else {
      std::printf("unknown %s\n", name.c_str());
      return 2;
    }
    std::printf("%s %a\n", name.c_str(), result);
    std::fflush(stdout);
    if (name == "ceil" || name == "round" || name == "trunc") {
      std::printf("mapped %d\n", libm_mapped() ? 1 : 0);
    }
  }
  std::printf("after %d\n", libm_mapped() ? 1 : 0);
  return 0;
}
