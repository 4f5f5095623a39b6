// Replays every stored fuzz input through its target: each file of
// corpus/<target>/ is one input, so every past finding is checked again by
// the normal build without the fuzzer.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "fuzz/target.hpp"

namespace fuzz {

namespace {

// The map is built on the first call, so Register can run while other files' static objects are
// still being initialised.
std::map<std::string, Body>& Targets() {
  static std::map<std::string, Body> targets;
  return targets;
}

// Binary mode keeps line ends and every other byte as stored.
std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class Replay : public testing::Test {
 public:
  Replay(std::string name, Body body) : name_(std::move(name)), body_(body) {}
  void TestBody() override {
    const auto dir = std::filesystem::path(FUZZ_CORPUS_DIR) / name_;
    // A failed assertion leaves TestBody here, before directory_iterator would throw on the
    // missing directory.
    ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir << " is missing";
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(dir))
      if (e.is_regular_file()) files.push_back(e.path());
    // Directory order is unspecified; sorting makes runs replay in the same order.
    std::sort(files.begin(), files.end());
    EXPECT_FALSE(files.empty()) << dir << " holds no input";
    for (const auto& f : files) {
      SCOPED_TRACE(f.string());
      const std::string path = f.string();
      // Borrows the buffer of path, which lives for one iteration, hence the reset after the body.
      current_input = path.c_str();
      body_(ReadFile(f));
      current_input = nullptr;
    }
  }

 private:
  std::string name_;
  Body body_;
};

}  // namespace

// A repeated name keeps the first body, as emplace does not overwrite.
bool Register(const char* name, Body body) {
  Targets().emplace(name, body);
  return true;
}

}  // namespace fuzz

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  for (const auto& [name, body] : fuzz::Targets()) {
    // Must precede RUN_ALL_TESTS; a target registered as csv becomes Replay.csv. GoogleTest
    // deletes the object the factory returns.
    testing::RegisterTest(
        "Replay", name.c_str(), nullptr, nullptr, __FILE__, __LINE__,
        [name = name, body = body]() -> testing::Test* { return new fuzz::Replay(name, body); });
  }
  return RUN_ALL_TESTS();
}
