#pragma once
// Reading the captured program outputs under src/network/testdata in tests.
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace brivel::network {

inline std::string read_testdata(const std::string& name) {
  const char* source = std::getenv("BRIVEL_SOURCE_DIR");
  std::ifstream file(std::string(source ? source : ".") + "/src/network/testdata/" + name, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace brivel::network
