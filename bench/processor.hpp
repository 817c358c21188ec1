#pragma once

// Where a timing was taken: the processor as /proc/cpuinfo names it, and the
// compiler and setting the tool was built with. A figure means little
// without them, so every timing tool prints them first.

#include <cstdio>
#include <fstream>
#include <string>

// The compiler names itself, in the form CMake gives (bench-setting.txt);
// the build passes the setting (bench/CMakeLists.txt, bench/lab compare-headers).
#if defined(__clang__)
#define TOTIENT_COMPILER "Clang " __clang_version__
#elif defined(__GNUC__)
#define TOTIENT_COMPILER "GNU " __VERSION__
#else
#define TOTIENT_COMPILER "unknown"
#endif
#ifndef TOTIENT_SETTING
#define TOTIENT_SETTING "unknown"
#endif

// The value of the first line "key<tabs> : value" of /proc/cpuinfo, or
// "unknown" where the machine gives no such line.
inline std::string cpuinfo_field(std::string const& key) {
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  while (std::getline(cpuinfo, line)) {
    std::size_t const colon = line.find(':');
    if (colon == std::string::npos) {
      continue;
    }
    std::string name = line.substr(0, colon);
    name.erase(name.find_last_not_of(" \t") + 1);
    if (name == key) {
      std::size_t const value = line.find_first_not_of(" \t", colon + 1);
      return value == std::string::npos ? "unknown" : line.substr(value);
    }
  }
  return "unknown";
}

// "AuthenticAMD, AMD EPYC, family 26 model 2": vendor, model name, family and
// model, each as /proc/cpuinfo gives it.
inline std::string processor_description() {
  return cpuinfo_field("vendor_id") + ", " + cpuinfo_field("model name") + ", family " +
         cpuinfo_field("cpu family") + " model " + cpuinfo_field("model");
}

// "GNU 12.2.0" (clang's version string ends in a space).
inline std::string compiler_description() {
  std::string compiler = TOTIENT_COMPILER;
  compiler.erase(compiler.find_last_not_of(' ') + 1);
  return compiler;
}

// "load average: 1.25 1.29 0.65" (1, 5 and 15 minutes), the load the
// figures above it were measured at: the timing tools print it last, and a
// raised ceiling of the instruction budget must quote it
// (tests/speed/counts.py).
inline void print_load_average() {
  double load[3] = {0, 0, 0};
  std::FILE* const file = std::fopen("/proc/loadavg", "r");
  bool const read = file != nullptr && std::fscanf(file, "%lf %lf %lf", &load[0], &load[1], &load[2]) == 3;
  if (file != nullptr) {
    std::fclose(file);
  }
  if (read) {
    std::printf("load average: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  } else {
    std::printf("load average: unknown\n");
  }
  std::fflush(stdout);
}

// The lines every timing tool starts with.
inline void print_where_measured() {
  std::printf("processor: %s\ncompiler: %s\nsetting: %s\n", processor_description().c_str(),
              compiler_description().c_str(), TOTIENT_SETTING);
  std::fflush(stdout);
}
