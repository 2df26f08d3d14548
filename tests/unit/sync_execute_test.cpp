// Running sync stages as child processes: stage choice and order, the
// first failing stage ending the sync, captured output and exit codes.
#include <gtest/gtest.h>

// g++ 12 reports a false mismatched-new-delete when it inlines a
// coroutine frame's allocation into the test's driver.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <string>
#include <vector>

#include "runtime/sync/command.hpp"
#include "runtime/sync/execute.hpp"
#include "support/async.hpp"
#include "support/compiled_target.hpp"
#include "support/env.hpp"
#include "support/files.hpp"

namespace sync_execute_test {

using tarv::sync::execute_step;
using tarv::sync::execute_sync_core;
using tarv::sync::Stage;
using tarv::sync::SyncError;
using tarv::test::run_task;
using tarv::test::sync_spec;
using tarv::test::TempDir;

namespace {

// Wraps a script as an argv for sh -c, so a step can use redirection, exit codes and `$$`.
std::vector<std::string> sh(std::string script) { return {"sh", "-c", std::move(script)}; }

// The stage of each result, in the order the results were recorded, so tests compare which stages
// ran without comparing their output.
std::vector<Stage> stages_of(const tarv::sync::SyncExecutionResult& r) {
  std::vector<Stage> out;
  for (const auto& s : r.stages) out.push_back(s.stage);
  return out;
}

}  // namespace

TEST(SyncExecute, StagesRunInOrderPreRunPostWhateverTheFilterOrder) {
  TempDir dir;
  // Every stage appends a line to one trace file, so its contents show the order the children
  // really ran; the path is single-quoted for the shell.
  const std::string trace = "'" + (dir / "trace").string() + "'";
  // sync_spec takes the run step first, then pre, then post.
  auto spec = sync_spec(sh("echo run >> " + trace), sh("echo pre >> " + trace), sh("echo post >> " + trace));

  auto all = run_task(execute_sync_core("orders", spec, std::nullopt));
  ASSERT_TRUE(all) << all.error().display();
  EXPECT_TRUE(all->success);
  EXPECT_EQ(stages_of(*all), (std::vector<Stage>{Stage::Pre, Stage::Run, Stage::Post}));
  EXPECT_EQ(all->asset_name, "orders");
  // 36 is the length of the hyphenated UUID form of an execution id.
  EXPECT_EQ(all->execution_id.size(), 36u);
  EXPECT_EQ(tarv::test::read_file(dir / "trace"), "pre\nrun\npost\n");

  std::filesystem::remove(dir / "trace");
  // The filter lists Post before Pre, yet the stages run in the spec's order, Pre then Post, and
  // Run is skipped.
  auto some = run_task(execute_sync_core("orders", spec, std::vector<Stage>{Stage::Post, Stage::Pre}));
  ASSERT_TRUE(some);
  EXPECT_EQ(stages_of(*some), (std::vector<Stage>{Stage::Pre, Stage::Post}));
  EXPECT_EQ(tarv::test::read_file(dir / "trace"), "pre\npost\n");
  // Each call makes a fresh execution id.
  EXPECT_NE(some->execution_id, all->execution_id);
}

TEST(SyncExecute, FilterNamingOnlyAMissingStageRunsNothingAndSucceeds) {
  // The spec has only a run step, so a Post filter matches nothing; running no stage counts as
  // success, and the failing `false` never runs.
  auto r = run_task(execute_sync_core("orders", sync_spec({"false"}), std::vector<Stage>{Stage::Post}));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->stages.empty());
  EXPECT_TRUE(r->success);
}

TEST(SyncExecute, FirstFailingStageIsTheLastOneRun) {
  TempDir dir;
  const std::string trace = "'" + (dir / "trace").string() + "'";
  // Pre exits with 3, so Run and Post never start: only "pre" is traced and only the failing
  // stage's result is kept.
  auto spec = sync_spec(sh("echo run >> " + trace), sh("echo pre >> " + trace + "; exit 3"),
                        sh("echo post >> " + trace));
  auto r = run_task(execute_sync_core("orders", spec, std::nullopt));
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->success);
  ASSERT_EQ(r->stages.size(), 1u);
  EXPECT_EQ(r->stages[0].stage, Stage::Pre);
  EXPECT_EQ(r->stages[0].exit_code, 3);
  EXPECT_EQ(tarv::test::read_file(dir / "trace"), "pre\n");

  // The run step kills its own shell with SIGKILL; a stage ended by a signal reports exit code -1
  // and still stops the sync, so post never runs.
  auto killed = run_task(execute_sync_core("orders", sync_spec(sh("kill -9 $$"), std::nullopt, sh("true")),
                                           std::nullopt));
  ASSERT_TRUE(killed);
  EXPECT_FALSE(killed->success);
  ASSERT_EQ(killed->stages.size(), 1u);
  EXPECT_EQ(killed->stages[0].exit_code, -1);
}

TEST(SyncExecute, ProgramThatDoesNotStartEndsTheSyncWithoutResults) {
  // Pre succeeds, then Run cannot be spawned: the whole call returns a Spawn error, and the
  // finished pre result is not returned.
  auto r = run_task(execute_sync_core("orders", sync_spec({"/nonexistent/tarv-prog", "x"}, sh("true")), std::nullopt));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, SyncError::Code::Spawn);
  EXPECT_EQ(r.error().display(), "failed to spawn process: /nonexistent/tarv-prog: No such file or directory");

  // An empty argv is a Spawn error as well.
  auto empty = run_task(execute_step(Stage::Run, tarv::test::step({})));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().code, SyncError::Code::Spawn);
}

TEST(SyncExecute, StageCapturesBothStreamsWithArgsAndTimes) {
  // Both streams are captured separately; \377 is a lone byte that is not valid UTF-8.
  auto r = run_task(execute_step(Stage::Run, tarv::test::step(sh("printf 'out\\377x'; printf 'err' >&2; exit 4"))));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->stage, Stage::Run);
  EXPECT_EQ(r->exit_code, 4);
  // The invalid byte comes back as U+FFFD (EF BF BD) in the captured text.
  EXPECT_EQ(r->stdout_text, "out\xEF\xBF\xBDx");
  EXPECT_EQ(r->stderr_text, "err");
  EXPECT_EQ(r->args, sh("printf 'out\\377x'; printf 'err' >&2; exit 4"));
  EXPECT_LE(r->started_at, r->finished_at);
  // Times carry a +00:00 offset; the string comparison above orders them only because both share
  // this one fixed form.
  EXPECT_EQ(r->started_at.substr(r->started_at.size() - 6), "+00:00");
}

TEST(SyncExecute, OutputPastTheLimitKeepsItsEndsWithALineCountingWhatWasCut) {
  // 20 MB on standard output: the text keeps the first and the last half
  // of the limit, and one line between them counts the bytes left out.
  auto r = run_task(execute_step(
      Stage::Run, tarv::test::step(sh("printf first; head -c 20000000 /dev/zero | tr '\\000' x; printf last; "
                                      "printf small >&2; exit 3"))));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->exit_code, 3);
  const std::size_t half = tarv::sync::kStageOutputLimit / 2;
  // Standard output is 5 bytes of "first", 20000000 x's and 4 bytes of "last", 20000009 bytes in
  // all; all but kStageOutputLimit of them are cut, and the head and tail halves give up 5 and 4
  // x's to the words kept at each end.
  const std::size_t cut = 20000000 + 9 - tarv::sync::kStageOutputLimit;
  EXPECT_EQ(r->stdout_text, "first" + std::string(half - 5, 'x') + "\n[... " + std::to_string(cut) +
                                " bytes cut ...]\n" + std::string(half - 4, 'x') + "last");
  EXPECT_EQ(r->stderr_text, "small");
}

TEST(SyncExecute, StageReadsEndOfFileAndWaitsForItsOutputToClose) {
  // cat meets end of file at once on its standard input, so the step finishes instead of waiting
  // for input.
  auto eof = run_task(execute_step(Stage::Run, tarv::test::step(sh("cat; echo done"))));
  ASSERT_TRUE(eof);
  EXPECT_EQ(eof->stdout_text, "done\n");

  // The shell exits after "early" while a background child still holds the output pipe; the step
  // reads until the pipe closes, so "late" is captured and the exit code is the shell's.
  auto late = run_task(execute_step(Stage::Run, tarv::test::step(sh("(sleep 0.3; echo late) & echo early"))));
  ASSERT_TRUE(late);
  EXPECT_EQ(late->exit_code, 0);
  EXPECT_EQ(late->stdout_text, "early\nlate\n");
}

TEST(SyncExecute, StepEnvOverridesInheritedVariablesAndKeepsTheRest) {
  tarv::test::ScopedEnv a("TARV_SYNC_A", "outer");
  tarv::test::ScopedEnv b("TARV_SYNC_B", "kept");
  auto s = tarv::test::step(sh("echo \"$TARV_SYNC_A $TARV_SYNC_B\""));
  // The step env replaces TARV_SYNC_A for the child only, while TARV_SYNC_B passes through from
  // the test process's environment.
  s.env = {{"TARV_SYNC_A", "inner"}};
  auto r = run_task(execute_step(Stage::Pre, s));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->stdout_text, "inner kept\n");
}

}  // namespace sync_execute_test
