/*
 * Checks how configuration is located, decoded and saved, using real files under a TempDir and
 * real environment variables set through EnvVar. The source tests fix which setting wins and when
 * a missing file is forgiven. The decode tests run JSON text through a field table into a struct,
 * and the save tests compare exact bytes, file modes and directory contents after a save.
 * Environment variables and the umask belong to the whole process, so tests that change them keep
 * the change to a narrow stretch of code.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "foundation/config_decode.hpp"
#include "foundation/config_save.hpp"
#include "foundation/config_source.hpp"
#include "foundation/tests/env_var.hpp"
#include "foundation/tests/log_capture.hpp"
#include "tests/support/support.hpp"

namespace fc = foundation::config;
using platform::json::Json;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

// Masks off the file type and keeps the permission, setuid, setgid and sticky bits. The struct
// starts zeroed, so a failed stat yields 0 and not leftover stack data. Symlinks are followed.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// Dot files are listed too, so a leftover hidden temporary file shows up. The order is
// unspecified, so rely on the size or sort first.
std::vector<std::string> Entries(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.push_back(e.path().filename().string());
  return names;
}

// SaveInPlace saves one key into path, whose directory refuses a temporary
// file, and checks the outcome and the warning.
void SaveInPlace(const std::string& path, bool owner_only, const std::string& why) {
  // The extra key and the one-line layout let the later comparison show two things: the other key
  // survives, and the whole file is rewritten sorted with a four-space indent.
  WriteFile(path, "{\"relays\": [1], \"comment\": \"kept\"}");
  ::chmod(path.c_str(), 0644);
  std::string log;
  fc::SaveOptions opts;
  opts.owner_only = owner_only;
  platform::Expected<void> r;
  {
    // The capture lives only around the save, and its text must be copied out before the scope
    // ends.
    foundation_test::LogCapture capture;
    r = fc::SaveKey(path, "relays", Json::array({2}), opts);
    log = capture.Text();
  }
  // A fatal failure here returns from this helper only; the calling test carries on.
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(ReadFile(path),
            "{\n    \"comment\": \"kept\",\n    \"relays\": [\n        2\n    ]\n}\n");
  // Owner-only saving must tighten 0644 to 0600 even when the existing file is reused.
  EXPECT_EQ(ModeOf(path), owner_only ? 0600u : 0644u);
  EXPECT_NE(log.find("level=WARN msg=\"config saved in place\" path=" + path + " error=\"open "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(why), std::string::npos) << log;
  // The single entry is the config file itself, so callers must pass a path in a directory that
  // holds nothing else.
  EXPECT_EQ(Entries(std::filesystem::path(path).parent_path()).size(), 1u);
}

}  // namespace

using foundation_test::EnvVar;

TEST(ConfigSource, URLRule) {
  struct Case {
    const char* source;
    bool url;
  };
  for (const auto& c : std::vector<Case>{
           {"http://", false},
           {"https://", true},  // 8 characters
           {"http://x", true},
           {"https://example.test/config.json", true},
           {"HTTP://x/y", false},
           {"/etc/slotd/config.json", false},
           {"ftp://host/file", false},
           {"", false},
       })
    EXPECT_EQ(fc::IsURL(c.source), c.url) << c.source;
}

// The whole text must be a decimal number with an optional sign, so spaces and trailing letters
// give no value. 9223372036854775808 is one past INT64_MAX and is rejected, not clamped.
TEST(ConfigSource, ParseDecimal) {
  EXPECT_EQ(fc::ParseDecimal("8080"), 8080);
  EXPECT_EQ(fc::ParseDecimal("+12"), 12);
  EXPECT_EQ(fc::ParseDecimal("-7"), -7);
  EXPECT_EQ(fc::ParseDecimal("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(fc::ParseDecimal("-9223372036854775808"), INT64_MIN);
  for (const char* bad :
       {"", "+", "abc", "80a", " 80", "80 ", "0x10", "1.5", "9223372036854775808"})
    EXPECT_FALSE(fc::ParseDecimal(bad).has_value()) << bad;
}

// OverrideTrue can only switch a flag on, for "true" or "1", and OverrideFalse can only switch it
// off, for "false" or "0". OverrideNonEmptyBool assigns either way: "0" and "false" give false,
// other non-empty text gives true, and unset or empty changes nothing. Starting from false, "yes"
// leaves the first two flags false and turns the third true.
TEST(ConfigSource, Overrides) {
  struct Case {
    const char* value;  // nullptr: unset
    bool start;
    bool want_true_rule;   // OverrideTrue
    bool want_false_rule;  // OverrideFalse
    bool want_nonempty;    // OverrideNonEmptyBool
  };
  for (const auto& c : std::vector<Case>{
           {nullptr, false, false, false, false},
           {"", true, true, true, true},
           {"true", false, true, false, true},
           {"1", false, true, false, true},
           {"TRUE", false, false, false, true},
           {"yes", false, false, false, true},
           {"no", true, true, true, true},
           {"0", true, true, false, false},
           {"false", true, true, false, false},
           {"off", true, true, true, true},
       }) {
    EnvVar v("FOUNDATION_TEST_BOOL", c.value);
    // Each rule gets its own copy, so one override cannot hide the effect of another.
    bool a = c.start, b = c.start, d = c.start;
    fc::OverrideTrue("FOUNDATION_TEST_BOOL", a);
    fc::OverrideFalse("FOUNDATION_TEST_BOOL", b);
    fc::OverrideNonEmptyBool("FOUNDATION_TEST_BOOL", d);
    std::string label = c.value ? c.value : "<unset>";
    EXPECT_EQ(a, c.want_true_rule) << label;
    EXPECT_EQ(b, c.want_false_rule) << label;
    EXPECT_EQ(d, c.want_nonempty) << label;
  }
  {
    // Text that is not an integer is passed over without an error, and the earlier value stays.
    EnvVar v("FOUNDATION_TEST_INT", "abc");
    int64_t port = 8000;
    fc::OverrideInt("FOUNDATION_TEST_INT", port);
    EXPECT_EQ(port, 8000);
  }
  {
    EnvVar v("FOUNDATION_TEST_INT", "9001");
    int64_t port = 8000;
    fc::OverrideInt("FOUNDATION_TEST_INT", port);
    EXPECT_EQ(port, 9001);
  }
}

// The flag reaches the loader by being stored in APP_CONFIG, and only when that variable holds
// nothing. An empty variable counts as holding nothing. An empty flag must leave an unset variable
// unset, not set it to "".
TEST(ConfigSource, ConfigFlagNeverBeatsEnvironment) {
  {
    EnvVar v("APP_CONFIG", "/from/env.json");
    fc::ApplyConfigFlag("/from/flag.json");
    EXPECT_STREQ(std::getenv("APP_CONFIG"), "/from/env.json");
  }
  {
    EnvVar v("APP_CONFIG", "");
    fc::ApplyConfigFlag("/from/flag.json");
    EXPECT_STREQ(std::getenv("APP_CONFIG"), "/from/flag.json");
  }
  {
    EnvVar v("APP_CONFIG", nullptr);
    fc::ApplyConfigFlag("");
    EXPECT_EQ(std::getenv("APP_CONFIG"), nullptr);
  }
}

TEST(ConfigSource, ReadDocumentRules) {
  TempDir dir;
  std::string file = dir.File("c.json");
  WriteFile(file, "{}");
  {
    EnvVar v("APP_CONFIG", file.c_str());
    auto d = fc::ReadDocument({});
    ASSERT_TRUE(d) << d.error().Message();
    EXPECT_TRUE(d->present);
    EXPECT_EQ(d->config_path, file);
  }
  {
    // No source and no default: no document.
    EnvVar v("APP_CONFIG", nullptr);
    auto d = fc::ReadDocument({});
    ASSERT_TRUE(d);
    EXPECT_FALSE(d->present);
    EXPECT_EQ(d->config_path, "");
  }
  // Without missing_file_is_default a missing file is an error. With it, the result is a success
  // with no document and an empty config_path.
  std::string missing = dir.File("missing.json");
  {
    EnvVar v("APP_CONFIG", missing.c_str());
    auto d = fc::ReadDocument({});
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().Message(), "config load: open " + missing + ": No such file or directory");
  }
  {
    EnvVar v("APP_CONFIG", nullptr);
    fc::LoadOptions o;
    o.default_source = missing;
    o.missing_file_is_default = true;
    auto d = fc::ReadDocument(o);
    ASSERT_TRUE(d);
    EXPECT_FALSE(d->present);
    EXPECT_EQ(d->config_path, "");
  }
  {
    // Missing is forgiven, other read errors are not.
    EnvVar v("APP_CONFIG", dir.Path().c_str());
    fc::LoadOptions o;
    o.missing_file_is_default = true;
    // The source here is a directory. On Linux it can be opened for reading but the read itself
    // fails, so the message says "read" and not "open".
    auto d = fc::ReadDocument(o);
    ASSERT_FALSE(d);
    EXPECT_TRUE(d.error().Message().starts_with("config load: read ")) << d.error().Message();
  }
}

namespace {

struct Inner {
  std::string name;
  int64_t n = 0;
};

// The defaults differ from zero and empty values, so a test can tell a field that was left alone
// from one that was cleared.
struct Rec {
  bool flag = true;
  int64_t port = 8000;
  std::string level = "info";
  std::vector<Inner> items;
  std::vector<std::string> tags{"keep"};
};

// The element table is captured by value because the decoder is called after this function has
// returned and its local table is gone.
fc::FieldTable<Rec> RecTable() {
  fc::FieldTable<Inner> inner;
  inner.String("name", &Inner::name).Int("n", &Inner::n);
  fc::FieldTable<Rec> t;
  t.Bool("flag", &Rec::flag)
      .Int("port", &Rec::port)
      .String("level", &Rec::level)
      .List("items", &Rec::items, [inner](const Json& v) { return inner.DecodeValue(v); })
      .List("tags", &Rec::tags, fc::DecodeString);
  return t;
}

}  // namespace

TEST(ConfigDecode, KeysNullsAndTypes) {
  auto t = RecTable();
  Rec r;
  // Keys match without regard to case, so "Port" and "port" both write the same field, first 1 and
  // then 2. Unknown keys are skipped, and null leaves a field at its default.
  ASSERT_TRUE(fc::ParseAndDecode(
      R"({"FLAG": false, "Port": 1, "port": 2, "level": null, "unknown": [1, {}],
          "ITEMS": [{"NAME": "a", "n": 3}, null], "tags": null})",
      t, r));
  EXPECT_FALSE(r.flag);
  EXPECT_EQ(r.port, 2);  // the later member wins
  EXPECT_EQ(r.level, "info");
  ASSERT_EQ(r.items.size(), 2u);
  EXPECT_EQ(r.items[0].name, "a");
  EXPECT_EQ(r.items[0].n, 3);
  // A null element still takes a slot, filled with a default Inner, whereas null for a whole list
  // leaves the list as it was.
  EXPECT_EQ(r.items[1].name, "");
  EXPECT_EQ(r.tags, std::vector<std::string>{"keep"});

  struct Bad {
    const char* doc;
    const char* prefix;
  };
  // Values are not converted: "8000" is not an integer and 1.5 is not truncated. Errors in nested
  // values name the outer field, the element index and the inner field. Only prefixes are
  // compared, which leaves the wording of syntax errors open.
  for (const auto& b : std::vector<Bad>{
           {R"({"port": "8000"})", "config parse: field \"port\": expected integer"},
           {R"({"port": 1.5})", "config parse: field \"port\": expected integer"},
           {R"({"flag": 1})", "config parse: field \"flag\": expected bool"},
           {R"({"items": [{"n": "x"}]})", "config parse: field \"items\": element 0: field \"n\""},
           {R"([1, 2])", "config parse: expected object"},
           {"<html>404</html>", "config parse: "},
           {R"({"port": 1)", "config parse: "},
       }) {
    Rec x;
    auto res = fc::ParseAndDecode(b.doc, t, x);
    ASSERT_FALSE(res) << b.doc;
    EXPECT_TRUE(res.error().Message().starts_with(b.prefix)) << res.error().Message();
  }
}

TEST(ConfigSave, IndentAndRawValues) {
  // Empty containers stay on one line, and the punctuation inside the string "y:,{" must not be
  // taken for structure.
  EXPECT_EQ(fc::IndentJSON(R"({"a":[],"b":{},"c":[1,{"x":"y:,{"}]})", "  "),
            "{\n  \"a\": [],\n  \"b\": {},\n  \"c\": [\n    1,\n    {\n      \"x\": \"y:,{\"\n"
            "    }\n  ]\n}");
  EXPECT_EQ(fc::CompactRaw("{ \"a <b>\" : [ 1.50 , 1e3, \"&\\\"\" ] }"),
            R"({"a \u003cb\u003e":[1.50,1e3,"\u0026\""]})");
  // A leading UTF-8 byte order mark is skipped.
  auto bom = fc::SplitObject("\xEF\xBB\xBF{\"k\": 1}");
  ASSERT_TRUE(bom);
  EXPECT_EQ(bom->at("k"), "1");
  // For a duplicate key the last value replaces the earlier one outright, with no merging. Values
  // are kept as raw JSON text, which is why the string "x" still carries its quotes.
  auto m = fc::SplitObject(R"( {"b": {"z": 1, "a": 2}, "a": "x", "b": [true] } )");
  ASSERT_TRUE(m);
  ASSERT_EQ(m->size(), 2u);
  EXPECT_EQ(m->at("a"), "\"x\"");
  EXPECT_EQ(m->at("b"), "[true]");
}

TEST(ConfigSave, SaveKeyKeepsOtherKeys) {
  TempDir dir;
  std::string path = dir.File("config.json");
  // Top-level keys are sorted by byte value, so "Alpha" comes before the lowercase names. Inside
  // an untouched value the order b, a and the spelling 1.50 survive, though its whitespace and its
  // < and > are rewritten.
  WriteFile(path, R"({"zeta": {"b": 1.50, "a": "<x>"}, "comment": "keep me", "relays": [1],
    "Alpha": null})");
  ::chmod(path.c_str(), 0640);
  Json relays = Json::array({Json{{"ip", "127.0.10.1"}, {"name", "a&b"}}});
  ASSERT_TRUE(fc::SaveKey(path, "relays", relays));
  EXPECT_EQ(ReadFile(path),
            "{\n"
            "    \"Alpha\": null,\n"
            "    \"comment\": \"keep me\",\n"
            "    \"relays\": [\n"
            "        {\n"
            "            \"ip\": \"127.0.10.1\",\n"
            "            \"name\": \"a\\u0026b\"\n"
            "        }\n"
            "    ],\n"
            "    \"zeta\": {\n"
            "        \"b\": 1.50,\n"
            "        \"a\": \"\\u003cx\\u003e\"\n"
            "    }\n"
            "}\n");
  EXPECT_EQ(ModeOf(path), 0640u);  // an existing file keeps its mode

  // A key the file lacks is inserted at its sorted place, here just before "zeta".
  ASSERT_TRUE(fc::SaveKey(path, "telemetry_enabled", Json(false)));
  EXPECT_NE(ReadFile(path).find("    \"telemetry_enabled\": false,\n    \"zeta\""),
            std::string::npos);

  // Nothing else is left in the directory: the temporary file was renamed.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.Path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST(ConfigSave, Permissions) {
  TempDir dir;
  std::string path = dir.File("towerd.json");
  WriteFile(path, "{}");
  ::chmod(path.c_str(), 0644);
  fc::SaveOptions owner_only;
  owner_only.owner_only = true;
  // A replaced file normally keeps its mode; owner_only overrides that, taking 0644 to 0600.
  ASSERT_TRUE(fc::SaveKey(path, "relays", Json::array(), owner_only));
  EXPECT_EQ(ModeOf(path), 0600u);

  // The mask is pinned because it shapes the mode of a newly created file. With 022, a requested
  // 0666 or 0644 both end as 0644, whatever mask the test run inherited.
  mode_t old = ::umask(022);
  std::string fresh = dir.File("fresh.json");
  ASSERT_TRUE(fc::SaveDocument(fresh, {{"b", 1}, {"a", "x"}}));
  ::umask(old);
  EXPECT_EQ(ModeOf(fresh), 0644u);
  EXPECT_EQ(ReadFile(fresh), "{\n    \"a\": \"x\",\n    \"b\": 1\n}\n");
}

TEST(ConfigSave, FailuresWriteNothing) {
  TempDir dir;
  std::string missing = dir.File("missing.json");
  // SaveKey has to read the file before changing it, so a missing file is an error and is not
  // created. SaveDocument, by contrast, can create one.
  auto r = fc::SaveKey(missing, "relays", Json::array());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "read config: open " + missing + ": No such file or directory");
  EXPECT_FALSE(std::filesystem::exists(missing));

  std::string list = dir.File("list.json");
  // An array is valid JSON but has no top-level keys to replace, so it fails like broken text and
  // the file keeps its bytes.
  WriteFile(list, "[1, 2]");
  r = fc::SaveKey(list, "relays", Json::array());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("parse config: ")) << r.error().Message();
  EXPECT_EQ(ReadFile(list), "[1, 2]");

  std::string broken = dir.File("broken.json");
  WriteFile(broken, "{\"a\": ");
  r = fc::SaveKey(broken, "relays", Json::array());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("parse config: ")) << r.error().Message();
  EXPECT_EQ(ReadFile(broken), "{\"a\": ");

  // An empty path counts as success, so a caller running without a config file need not treat
  // saving as a special case.
  EXPECT_TRUE(fc::SaveKey("", "relays", Json::array()));
  EXPECT_TRUE(fc::SaveDocument("", {{"a", 1}}));

  // A write failure is wrapped only when asked to be.
  std::string in_missing_dir = dir.File("nodir/x.json");
  fc::SaveOptions wrapped;
  wrapped.write_error_context = "write config";
  r = fc::SaveDocument(in_missing_dir, {{"a", 1}}, wrapped);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("write config: open ")) << r.error().Message();
  r = fc::SaveDocument(in_missing_dir, {{"a", 1}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("open ")) << r.error().Message();
}

// A file name so long that no temporary name fits beside it: the file itself
// is still written. This works for any user, root included.
TEST(ConfigSave, NameTooLongForATemporaryFileIsWrittenInPlace) {
  for (bool owner_only : {false, true}) {
    SCOPED_TRACE(owner_only ? "owner only" : "mode kept");
    // Each pass needs its own directory, since SaveInPlace expects a single entry. The name is 245
    // bytes, within the usual limit of 255. A leading dot and ".tmp-" bring it to 251, so the
    // temporary name's suffix takes it past the limit.
    TempDir dir;
    SaveInPlace(dir.File(std::string(240, 'c') + ".json"), owner_only, "File name too long");
  }
}

// ReadOnlyDirectoryCase: path's directory refuses new entries to the user
// running it, path itself is the user's and writable.
void ReadOnlyDirectoryCase(const std::string& path) {
  SaveInPlace(path, false, "Permission denied");

  // A file that cannot be written either: the temporary file's error, and
  // nothing changes.
  ::chmod(path.c_str(), 0444);
  // SaveInPlace left valid JSON here, so the save gets past reading and parsing and fails only at
  // writing.
  std::string before = ReadFile(path);
  auto r = fc::SaveKey(path, "relays", Json::array());
  ASSERT_FALSE(r);
  std::string dir = std::filesystem::path(path).parent_path().string();
  // The expected temporary name is built from svc.json, so the path passed in must end in that
  // file name.
  EXPECT_TRUE(r.error().Message().starts_with("open " + dir + "/.svc.json.tmp-"))
      << r.error().Message();
  EXPECT_TRUE(r.error().Message().ends_with(": Permission denied")) << r.error().Message();
  EXPECT_EQ(ReadFile(path), before);
}

// A service user's file in a directory only root may write to. Permission
// bits do not bind root, so as root the case runs in a child process that
// has become the unprivileged user "nobody".
TEST(ConfigSave, ReadOnlyDirectoryIsWrittenInPlace) {
  TempDir dir;
  std::filesystem::path etc = dir.Path() / "etc";
  std::filesystem::create_directory(etc);
  std::string path = (etc / "svc.json").string();
  WriteFile(path, "{}");
  if (::geteuid() != 0) {
    ::chmod(etc.c_str(), 0555);
    // Fatal assertions inside the helper return only to here, so the directory becomes writable
    // again even after a failure and its contents can be removed.
    ReadOnlyDirectoryCase(path);
    ::chmod(etc.c_str(), 0755);
    return;
  }

  constexpr uid_t kNobody = 65534;
  // Differs from the 0 and 1 that report the test result, so the parent can tell a refused user
  // switch from a failed check.
  constexpr int kNoSwitch = 100;
  ::chmod(dir.Path().c_str(), 0755);  // etc stays root's, 0755
  // Owning the file lets the child rewrite it, while root's ownership of etc stops it from adding
  // an entry beside it. The 0755 on the outer directory lets the child reach the path at all.
  ASSERT_EQ(::chown(path.c_str(), kNobody, kNobody), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group must change first: once the process has given up root it may no longer switch
    // groups.
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(kNoSwitch);
    // Failures recorded in the child stay in its own memory, so they are passed back as the exit
    // status. Leaving through _exit skips destructors, so the child does not clean up the TempDir
    // the parent still uses.
    ReadOnlyDirectoryCase(path);
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A child killed by a signal has no exit status, so this comes before WEXITSTATUS is read.
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == kNoSwitch) GTEST_SKIP() << "cannot become the user nobody here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the unprivileged save failed; see its output above";
  // The value is still [2]: the child's second save, with an empty array, was refused without
  // touching the file.
  EXPECT_EQ(ReadFile(path),
            "{\n    \"comment\": \"kept\",\n    \"relays\": [\n        2\n    ]\n}\n");
}

TEST(ConfigSave, ReadersNeverSeeATornFile) {
  TempDir dir;
  std::string path = dir.File("config.json");
  WriteFile(path, "{}");
  // A large value makes each write take longer, which gives the reader more chance to catch a
  // partly written file.
  std::string big(200000, 'x');
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0}, reads{0};
  // The reader parses whatever it finds during the saves. The file starts as "{}", so even a read
  // before the first save must parse.
  std::thread reader([&] {
    while (!stop) {
      std::string text = ReadFile(path);
      ++reads;
      if (!platform::json::Parse(text)) ++torn;
    }
  });
  for (int i = 0; i < 20; ++i)
    ASSERT_TRUE(fc::SaveKey(path, "controllers", Json::array({big + std::to_string(i)})));
  // The flag must be set before the join, because the reader loops until it sees it.
  stop = true;
  reader.join();
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(torn.load(), 0);
}

TEST(ConfigSave, ConcurrentSavesKeepEveryKey) {
  TempDir dir;
  std::string path = dir.File("config.json");
  WriteFile(path, "{}");
  std::vector<std::thread> ts;
  // Each thread owns one key but rewrites the whole file, so overlapping read-and-write cycles
  // would drop another thread's key. The index is captured by value because the loop variable
  // keeps changing.
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) (void)fc::SaveKey(path, "k" + std::to_string(t), Json(i));
    });
  for (auto& t : ts) t.join();
  auto m = fc::SplitObject(ReadFile(path));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->size(), 4u);
  // Each thread saves 0 to 9 in order, so the raw text "9" shows its last save was kept.
  for (int t = 0; t < 4; ++t) EXPECT_EQ(m->at("k" + std::to_string(t)), "9");
}

TEST(ConfigSave, SymlinkIsFollowed) {
  TempDir dir;
  std::string real = dir.File("real.json");
  std::string link = dir.File("link.json");
  WriteFile(real, "{}");
  std::filesystem::create_symlink(real, link);
  // Renaming a temporary file over the link would replace the link itself, so the save has to work
  // on its target.
  ASSERT_TRUE(fc::SaveKey(link, "a", Json(1)));
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(ReadFile(real), "{\n    \"a\": 1\n}\n");
}

TEST(ConfigSource, CommonEnvironment) {
  std::string redis = "redis://file:1", host = "0.0.0.0", level = "info", url;
  int64_t port = 8010;
  bool debug = false, telemetry = true;
  // The struct refers to these locals, so ApplyCommonEnv changes them directly and the checks
  // below read the variables, not the struct.
  fc::CommonFields f{redis, host, port, debug, level, telemetry, url};
  {
    // API_PORT is deliberately not a number, so the port must stay 8010 while the other variables
    // take effect.
    EnvVar a("REDIS_URL", "redis://env:2"), b("API_HOST", "127.0.0.1"), c("API_PORT", "x9"),
        d("DEBUG", "true"), e("LOG_LEVEL", "warning"), g("TELEMETRY", "false"),
        h("TELEMETRY_URL", "https://t.example");
    fc::ApplyCommonEnv(f);
  }
  EXPECT_EQ(redis, "redis://env:2");
  EXPECT_EQ(host, "127.0.0.1");
  EXPECT_EQ(port, 8010);
  EXPECT_TRUE(debug);
  EXPECT_EQ(level, "warning");
  EXPECT_FALSE(telemetry);
  EXPECT_EQ(url, "https://t.example");
  {
    // Nothing set: nothing changes, and nothing ever flips back.
    EnvVar d("DEBUG", "false"), g("TELEMETRY", "1");
    // The first pass left debug on and telemetry off. DEBUG can only switch on and TELEMETRY only
    // off, so these opposite values change nothing.
    fc::ApplyCommonEnv(f);
  }
  EXPECT_TRUE(debug);
  EXPECT_FALSE(telemetry);
}
