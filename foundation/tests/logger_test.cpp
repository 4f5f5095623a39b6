/*
 * Exercises the rotating log file writer and the setup that makes it the process's log output. The
 * rotation tests write records sized around the limit into a temporary directory, then read the
 * files back to see which record landed where: the live file holds the newest, and a higher
 * numbered suffix means older. The setup tests change the process-wide default handler, so each
 * begins with a guard that puts the previous one back.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "foundation/logger.hpp"
#include "tests/support/support.hpp"

namespace lg = foundation::logger;
using platform::log::Level;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;
namespace fs = std::filesystem;

namespace {

// The writer takes its limit in units of this size: a limit of 1 is 1048576 bytes.
constexpr int64_t kMiB = 1024 * 1024;

// A failed open marks the test failed with the writer's message and returns null, but does not end
// the test.
std::shared_ptr<lg::RotatingWriter> Open(const std::string& path, int64_t mb, int64_t files) {
  auto w = lg::RotatingWriter::New(path, mb, files);
  EXPECT_TRUE(w) << (w ? "" : w.error().Message());
  return w ? *w : nullptr;
}

struct StringWriter : platform::log::Writer {
  std::string data;
  platform::Expected<size_t> Write(std::string_view d) override {
    data.append(d);
    return d.size();
  }
};

// Restores the process default handler after a test swaps it.
struct DefaultGuard {
  // Taken when the guard is constructed, so the guard has to be declared before the handler is
  // changed.
  std::shared_ptr<platform::log::Handler> saved = platform::log::Default();
  ~DefaultGuard() { platform::log::SetDefault(saved); }
};

}  // namespace

// Matching is case-sensitive: "DEBUG" is not "debug". An empty or unknown name falls back to info
// instead of being an error.
TEST(Logger, LevelMapping) {
  struct Case {
    const char* in;
    Level want;
  };
  for (const auto& c : std::vector<Case>{{"debug", Level::kDebug},
                                         {"info", Level::kInfo},
                                         {"warn", Level::kWarn},
                                         {"warning", Level::kWarn},
                                         {"error", Level::kError},
                                         {"", Level::kInfo},
                                         {"DEBUG", Level::kInfo},
                                         {"Debug", Level::kInfo},
                                         {"trace", Level::kInfo}})
    EXPECT_EQ(lg::ParseLevel(c.in), c.want) << c.in;
}

// Two records make 1200 KiB, past the 1024 KiB limit, so each file holds one. With three old files
// kept, E is live, D, C and B are .1 to .3, and A has dropped off the end. With none kept,
// rotation discards the old content.
TEST(RotatingWriter, NumberingKeepsMaxFiles) {
  struct Case {
    int64_t max_files;
    std::vector<std::string> want;  // live, .1, .2, ...
  };
  // Five records of 600 KiB with a 1 MiB limit: every record after the first
  // rotates, four rotations in all.
  for (const auto& c : std::vector<Case>{{3, {"E", "D", "C", "B"}}, {1, {"E", "D"}}, {0, {"E"}}}) {
    TempDir dir;
    std::string path = dir.File("logs/app.log");  // the directory is created
    auto w = Open(path, 1, c.max_files);
    ASSERT_TRUE(w);
    for (char ch : std::string("ABCDE")) {
      auto r = w->Write(std::string(600 * 1024, ch));
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, 600u * 1024);
    }
    for (size_t i = 0; i < c.want.size(); ++i) {
      std::string name = i == 0 ? path : path + "." + std::to_string(i);
      std::string content = ReadFile(name);
      ASSERT_EQ(content.size(), 600u * 1024) << name;
      EXPECT_EQ(content[0], c.want[i][0]) << name;
    }
    // Counting the directory's entries catches an old file left behind under a number the loop
    // above did not look at.
    size_t files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(fs::path(path).parent_path()))
      ++files;
    EXPECT_EQ(files, c.want.size()) << "max_files " << c.max_files;
  }
}

// The size is compared before writing: 1048575 + 1 equals the limit and stays, while one more byte
// would pass it, so the full file moves to .1 and "c" starts a new one.
TEST(RotatingWriter, LimitIsStrictlyGreater) {
  TempDir dir;
  std::string path = dir.File("app.log");
  auto w = Open(path, 1, 5);
  ASSERT_TRUE(w->Write(std::string(kMiB - 1, 'a')));
  ASSERT_TRUE(w->Write("b"));  // exactly the limit: no rotation
  EXPECT_FALSE(fs::exists(path + ".1"));
  EXPECT_EQ(w->CurrentSize(), kMiB);
  ASSERT_TRUE(w->Write("c"));
  EXPECT_EQ(fs::file_size(path + ".1"), uint64_t(kMiB));
  EXPECT_EQ(ReadFile(path), "c");
}

// Any byte is past a limit of 0, so no two records share a file.
TEST(RotatingWriter, ZeroLimitRotatesEveryWrite) {
  TempDir dir;
  std::string path = dir.File("app.log");
  auto w = Open(path, 0, 5);
  for (const char* rec : {"one\n", "two\n", "three\n"}) ASSERT_TRUE(w->Write(rec));
  EXPECT_EQ(ReadFile(path), "three\n");
  EXPECT_EQ(ReadFile(path + ".1"), "two\n");
  EXPECT_EQ(ReadFile(path + ".2"), "one\n");
}

// A record is not split, even when it alone exceeds the limit. The 2 MiB record first pushes
// "small" to .1 and then fills the live file; "next" moves both along, leaving "small" at .2.
TEST(RotatingWriter, OversizedRecordIsWrittenWhole) {
  TempDir dir;
  std::string path = dir.File("app.log");
  auto w = Open(path, 1, 5);
  ASSERT_TRUE(w->Write("small\n"));
  std::string big(2 * kMiB, 'z');
  ASSERT_TRUE(w->Write(big));
  EXPECT_EQ(ReadFile(path + ".1"), "small\n");
  EXPECT_EQ(ReadFile(path), big);
  ASSERT_TRUE(w->Write("next\n"));  // the oversized file is rotated in turn
  EXPECT_EQ(ReadFile(path), "next\n");
  EXPECT_EQ(ReadFile(path + ".2"), "small\n");
}

TEST(RotatingWriter, RestartAppendsAndCountsExistingSize) {
  TempDir dir;
  std::string path = dir.File("app.log");
  {
    // The inner scope destroys the first writer before the second opens the same path, as a
    // restart would.
    auto w = Open(path, 1, 5);
    ASSERT_TRUE(w->Write(std::string(kMiB - 10, 'a')));
  }
  auto w = Open(path, 1, 5);
  // The count starts from the file's existing length. Starting from 0 would let the file grow well
  // past its limit after a restart, and "x" below would be appended instead of rotating.
  EXPECT_EQ(w->CurrentSize(), kMiB - 10);
  ASSERT_TRUE(w->Write("0123456789"));  // fits exactly
  EXPECT_EQ(fs::file_size(path), uint64_t(kMiB));
  ASSERT_TRUE(w->Write("x"));
  EXPECT_EQ(ReadFile(path), "x");
}

TEST(RotatingWriter, FailedReopenLeavesNoFile) {
  TempDir dir;
  std::string logdir = dir.File("logs");
  std::string path = logdir + "/app.log";
  // The limit of 0 makes the next write rotate, which is what forces the reopen this test needs to
  // fail.
  auto w = Open(path, 0, 2);
  ASSERT_TRUE(w->Write("a"));
  fs::remove_all(logdir);  // the next rotation cannot create the file again
  auto r = w->Write("b");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "log file unavailable");
  fs::create_directories(logdir);  // no way back once the file is gone
  r = w->Write("c");
  ASSERT_FALSE(r);
  EXPECT_FALSE(fs::exists(path));
}

TEST(RotatingWriter, ConcurrentWritersLoseNothing) {
  TempDir dir;
  std::string path = dir.File("app.log");
  // With 100 old files kept, nothing is dropped, so the total can be checked against what was
  // written.
  auto w = Open(path, 1, 100);
  std::string rec(100 * 1024 - 1, 'r');
  // The newline brings a record to exactly 102400 bytes. Ten fit in 1 MiB (1024000) and an
  // eleventh would not, so the 40 records need several rotations while the threads compete.
  rec += '\n';
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&] {
      for (int i = 0; i < 10; ++i) EXPECT_TRUE(w->Write(rec));
    });
  for (auto& t : ts) t.join();
  uint64_t total = 0;
  for (const auto& e : fs::directory_iterator(dir.Path())) {
    total += e.file_size();
    EXPECT_LE(e.file_size(), uint64_t(kMiB));
    // A remainder would mean a record was cut short or divided between two files.
    EXPECT_EQ(e.file_size() % rec.size(), 0u);
  }
  EXPECT_EQ(total, 40 * rec.size());
}

TEST(SetupLogger, WritesTextLinesToTheFile) {
  DefaultGuard guard;
  TempDir dir;
  std::string path = dir.File("slotd.log");
  lg::Settings s;
  s.log_level = "warning";
  s.log_file = path;
  auto w = lg::SetupLogger(s);
  ASSERT_TRUE(w);
  platform::log::Info("not written");
  platform::log::Warn("api server starting", {{"addr", "0.0.0.0:8010"}});
  // Read while the writer is still open, so the line must have reached the file without waiting
  // for a close.
  std::string text = ReadFile(path);
  EXPECT_EQ(text.find("not written"), std::string::npos);
  EXPECT_TRUE(text.starts_with("time=")) << text;
  EXPECT_NE(text.find(" level=WARN msg=\"api server starting\" addr=0.0.0.0:8010\n"),
            std::string::npos)
      << text;
}

TEST(SetupLogger, UnopenableFileFallsBackToStdout) {
  DefaultGuard guard;
  TempDir dir;
  WriteFile(dir.File("plain"), "not a directory");
  // The parent of this path is a regular file, so creating the log directory fails whatever the
  // user's permissions.
  std::string path = dir.File("plain/slotd.log");
  auto sink = std::make_shared<StringWriter>();
  // Installed before the setup call, because the failure is reported through the default handler
  // in place at that moment.
  platform::log::SetDefault(std::make_shared<platform::log::DefaultHandler>(sink));
  lg::Settings s;
  s.log_file = path;
  auto w = lg::SetupLogger(s);
  EXPECT_FALSE(w);
  EXPECT_NE(sink->data.find(" ERROR failed to open log file, using stdout only path=" + path +
                            " error=\"create log dir: mkdir " + dir.File("plain") +
                            ": Not a directory\"\n"),
            std::string::npos)
      << sink->data;
}
