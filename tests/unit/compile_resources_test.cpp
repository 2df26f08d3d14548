// load_resources: which files are read, in which order, and how the walk
// meets symbolic links and unreadable files.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>

#include "runtime/compile/resources.hpp"
#include "support/files.hpp"
#include "support/resources.hpp"

namespace compile_resources_test {

namespace fs = std::filesystem;
namespace compile = tarv::compile;
using tarv::test::sync_doc;
using tarv::test::TempDir;
using tarv::test::write_file;

namespace {

// Collects the metadata name of each loaded resource, in the order load_resources returned them.
std::vector<std::string> names(const std::vector<tarv::kind::TarvKind>& resources) {
  std::vector<std::string> out;
  for (const auto& r : resources) out.push_back(tarv::kind::metadata(r).name);
  return out;
}

// Loads the directory and returns the names. A failure is recorded as a test failure and gives an
// empty list, so callers compare names only.
std::vector<std::string> load_names(const fs::path& dir) {
  auto r = compile::load_resources(dir);
  EXPECT_TRUE(r) << r.error().display();
  return r ? names(*r) : std::vector<std::string>{};
}

// Files and directories are sorted together by the bytes of their names, and each directory is
// read where it sorts. So "B.yml" (0x42) comes first, and "a-b.yaml" precedes "a.yaml" because '-'
// is 0x2D and '.' is 0x2E. The documents of one file come in file order. A directory named
// "dir.yaml" is descended into rather than read.
TEST(CompileResources, WalksDepthFirstInByteOrderOfNames) {
  TempDir dir;
  write_file(dir / "a.yaml", sync_doc("a1") + "---\n" + sync_doc("a2") + "---\n" + sync_doc("a3"));
  write_file(dir / "a-b.yaml", sync_doc("ab"));
  write_file(dir / "B.yml", sync_doc("B"));
  write_file(dir / "sub" / "b.yaml", sync_doc("sub-b"));
  write_file(dir / "c" / "d.yml", sync_doc("c-d"));
  write_file(dir / "dir.yaml" / "e.yaml", sync_doc("dir-e"));
  // Not resource files.
  write_file(dir / "upper.YAML", "not: [valid");
  // These files hold invalid content, so the load succeeding shows they are all skipped: an
  // uppercase extension, other extensions, a bare ".yaml" and a name with no extension.
  write_file(dir / "x.json", "{");
  write_file(dir / ".yaml", "not: [valid");
  write_file(dir / "noext", "not: [valid");
  EXPECT_EQ(load_names(dir.path()),
            (std::vector<std::string>{"B", "ab", "a1", "a2", "a3", "c-d", "dir-e", "sub-b"}));
}

// An empty directory is a success with no resources, not an error.
TEST(CompileResources, EmptyDirectoryGivesNoResources) {
  TempDir dir;
  EXPECT_TRUE(load_names(dir.path()).empty());
}

// Two links inside res point back at res itself. Its file is still read once, so the walk neither
// loops nor reads the same real directory twice.
TEST(CompileResources, ReadsEveryRealDirectoryOnce) {
  TempDir dir;
  write_file(dir / "res" / "a.yaml", sync_doc("a"));
  fs::create_directory_symlink(dir / "res", dir / "res" / "loop");
  fs::create_directory_symlink(dir / "res", dir / "res" / "again");
  EXPECT_EQ(load_names(dir / "res"), (std::vector<std::string>{"a"}));
}

// Links to files are followed and read once per link, with no deduplication by target.
TEST(CompileResources, FileReachedThroughTwoLinksIsReadTwice) {
  TempDir dir;
  write_file(dir / "shared.yaml", sync_doc("s"));
  fs::create_directories(dir / "res");
  fs::create_symlink(dir / "shared.yaml", dir / "res" / "one.yaml");
  fs::create_symlink(dir / "shared.yaml", dir / "res" / "two.yml");
  EXPECT_EQ(load_names(dir / "res"), (std::vector<std::string>{"s", "s"}));
}

// Each block checks the whole message: a prefix naming the failing stage, then the path, then the
// reason.
TEST(CompileResources, Failures) {
  TempDir dir;
  {
    auto r = compile::load_resources(dir / "missing");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(),
              "failed to read assets directory: assets directory not found: " + (dir / "missing").string());
  }
  {
    // A directory name's bidi control is shown escaped; a Persian name
    // with its joiner is shown as it is.
    auto r = compile::load_resources(dir / "mis\u202esing" / "\u0641\u0631\u0648\u0634\u200c\u0647\u0627");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "failed to read assets directory: assets directory not found: " +
                                       dir.path().string() + "/mis\\u202esing/\u0641\u0631\u0648\u0634\u200c\u0647\u0627");
  }
  {
    // The byte 0xFF is not valid UTF-8. This is reported as an Io error naming the file, not as a
    // YAML parse error.
    write_file(dir / "bad-utf8" / "a.yaml", "x: \"\xff\"\n");
    auto r = compile::load_resources(dir / "bad-utf8");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, compile::CompileError::Code::Io);
    EXPECT_EQ(r.error().display(), "failed to read assets directory: " + (dir / "bad-utf8" / "a.yaml").string() +
                                       ": stream did not contain valid UTF-8");
  }
  {
    fs::create_directories(dir / "dangling");
    // A link to a file that does not exist is reported with the operating system's message and its
    // error number 2.
    fs::create_symlink(dir / "nowhere.yaml", dir / "dangling" / "a.yaml");
    auto r = compile::load_resources(dir / "dangling");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "failed to read assets directory: " + (dir / "dangling" / "a.yaml").string() +
                                       ": No such file or directory (os error 2)");
  }
  {
    // a.yaml parses, while b.yaml holds an unclosed flow sequence, so the error is a Parse error
    // naming b.yaml.
    write_file(dir / "bad-yaml" / "a.yaml", sync_doc("fine"));
    write_file(dir / "bad-yaml" / "b.yaml", "a: [1\n");
    auto r = compile::load_resources(dir / "bad-yaml");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, compile::CompileError::Code::Parse);
    // rfind with position 0 only tests the prefix, since the reader's own message follows it.
    EXPECT_EQ(r.error().display().rfind("failed to parse YAML: " + (dir / "bad-yaml" / "b.yaml").string() + ": ", 0),
              0u)
        << r.error().display();
  }
  {
    // The file that fails to parse is named with its bidi control escaped.
    write_file(dir / "bidi-yaml" / "b\u202e.yaml", "a: [1\n");
    auto r = compile::load_resources(dir / "bidi-yaml");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display().rfind("failed to parse YAML: " + (dir / "bidi-yaml").string() + "/b\\u202e.yaml: ", 0),
              0u)
        << r.error().display();
  }
}

// A reading failure of a resource file names the file, and the document
// it lies in by kind and name (or by number while those are not known),
// with the key path and the position; the reader's message stays as it is.
TEST(CompileResources, YamlErrorsNameTheFileAndTheResource) {
  // Each case writes r.yaml into its own directory, named by the case description.
  TempDir dir;
  struct Case {
    const char* what;
    std::string text;
    std::string where;  // after "{file}: "
  };
  // Each file starts with a valid Sync document. Line and document numbers in the messages
  // therefore count from the start of the file, past that first document. A document with a known
  // kind but no name is named by kind and number, as in "Sync document 1".
  const std::string sync = sync_doc("fine");
  const Case cases[] = {
      {"a drift handler without conditions",
       sync + "---\n" + tarv::test::resource_doc("Asset", "orders", "\n  onDrift:\n  - sync: fine"),
       "Asset 'orders': spec.onDrift[0]: missing field `conditions` at line 16 column 5"},
      {"a document without kind", sync + "---\nmetadata:\n  name: x\n",
       "document 2: missing field `kind` at line 10 column 1"},
      {"a document without a name", "apiVersion: tarv.dev/v1alpha1\nkind: Sync\nmetadata: {}\nspec: {}\n",
       "Sync document 1: metadata: missing field `name` at line 3 column 11"},
  };
  for (const auto& c : cases) {
    const fs::path file = dir / c.what / "r.yaml";
    write_file(file, c.text);
    auto r = compile::load_resources(dir / c.what);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().display(), "failed to parse YAML: " + file.string() + ": " + c.where) << c.what;
  }
}

// Only regular files are read, and only up to 64 MiB: a FIFO would block
// the read for ever and a link to /dev/zero would never end.
TEST(CompileResources, RefusesWhatIsNotASmallRegularFile) {
  // Each case makes x.yaml in its own directory and expects an Io error whose message ends with
  // the case's text.
  TempDir dir;
  struct Case {
    const char* name;
    void (*make)(const fs::path&);
    const char* message;
  };
  const Case cases[] = {
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, " is not a regular file"},
      {"zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, " is not a regular file"},
      {"large",
       [](const fs::path& p) {
         write_file(p, "");
         // One byte over 64 MiB; resize_file leaves the file sparse, so it takes almost no disk
         // space.
         fs::resize_file(p, (std::uintmax_t{64} << 20) + 1);  // sparse
       },
       " is larger than 64 MiB"},
  };
  for (const auto& k : cases) {
    const fs::path resources = dir / k.name;
    fs::create_directories(resources);
    const fs::path file = resources / "x.yaml";
    k.make(file);
    auto r = compile::load_resources(resources);
    ASSERT_FALSE(r) << k.name;
    EXPECT_EQ(r.error().code, compile::CompileError::Code::Io) << k.name;
    EXPECT_EQ(r.error().display(), "failed to read assets directory: " + file.string() + k.message) << k.name;
  }
  // Exactly at the limit the file is read (and then fails as YAML, being NULs).
  const fs::path edge = dir / "edge";
  write_file(edge / "x.yaml", "");
  // Exactly 64 MiB, 67108864 bytes, which passes the size check.
  fs::resize_file(edge / "x.yaml", std::uintmax_t{64} << 20);
  auto r = compile::load_resources(edge);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, compile::CompileError::Code::Parse);
}

// 300 files, fifty per directory from d0 to d5. Three-digit zero padding makes byte order match
// numeric order, so the expected list is s0 to s299 in sequence.
TEST(CompileResources, ManyFilesKeepWalkOrderAndTheFirstFailure) {
  TempDir dir;
  std::vector<std::string> expected;
  char name[32];
  for (int i = 0; i < 300; ++i) {
    std::snprintf(name, sizeof name, "d%d/f%03d.yaml", i / 50, i);
    write_file(dir / "ok" / name, sync_doc("s" + std::to_string(i)));
    expected.push_back("s" + std::to_string(i));
  }
  EXPECT_EQ(load_names(dir / "ok"), expected);

  // Two bad files: whichever comes first in walk order is reported.
  fs::copy(dir / "ok", dir / "bad", fs::copy_options::recursive);
  // f120 in d2 fails to parse and f260 in d5 is invalid UTF-8. d2 is walked first, so the Parse
  // error is the one reported.
  write_file(dir / "bad" / "d2" / "f120.yaml", "a: [1\n");
  write_file(dir / "bad" / "d5" / "f260.yaml", "x: \"\xff\"\n");
  auto r = compile::load_resources(dir / "bad");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, compile::CompileError::Code::Parse);

  // Repairing f120 and breaking f010 in d0 turns the first failure into an Io error. The report
  // follows walk order, not the kind of error.
  write_file(dir / "bad" / "d2" / "f120.yaml", sync_doc("fixed"));
  write_file(dir / "bad" / "d0" / "f010.yaml", "x: \"\xff\"\n");
  r = compile::load_resources(dir / "bad");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, compile::CompileError::Code::Io);
}

}  // namespace

}  // namespace compile_resources_test
