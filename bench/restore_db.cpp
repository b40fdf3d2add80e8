// The driver that bench/restore_db.sh runs. "make" writes a database of <rows> pipeline rows
// made by the store and copied as a backup holds it (<folder>/archived.db); "make-wide" writes
// one whose repository description is <mib> MiB long, far past what the product stores; "judge"
// judges that copy as a restore judges an archive's database (backup::PrepareRestoredDatabase),
// in a process of its own, and prints its peak resident size before the judgement and after it,
// in KiB, the seconds it took and whether the copy was "taken" or "refused".
//   restore_db make <folder> <rows>
//   restore_db make-wide <folder> <mib>
//   restore_db judge <folder>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "backup/restored.h"
#include "fixture.h"

namespace {

long peakKiB() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

int make(const std::string& dir, long long rows, long long wide_mib) {
  using namespace wendrix;
  auto st = bench::NewState(dir + "/state");
  if (!st) {
    std::fprintf(stderr, "restore_db: %s\n", st.error().Text().c_str());
    return 1;
  }
  auto ctx = base::Context::Background();
  // One repository with the rows, made in one statement, shaped as pushes make them.
  auto made =
      (*st)->Exec(ctx,
                  "INSERT INTO users (id, auth_id, username, created_at, updated_at) VALUES "
                  "(1, 1, 'bench', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
  if (made)
    made = (*st)->Exec(ctx,
                       "INSERT INTO repos (id, owner_kind, owner_id, name, default_branch, "
                       "created_at) VALUES (1, 'user', 1, 'garden', 'main', "
                       "'2026-01-01T00:00:00Z')");
  if (made && wide_mib > 0)
    made =
        (*st)->Exec(ctx, "UPDATE repos SET description = printf('%.*c', ?, 'x')", {wide_mib << 20});
  if (made)
    made = (*st)->Exec(
        ctx,
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
        "INSERT INTO pipelines (repo_id, commit_sha, ref, status, created_at, actor, "
        "commit_title) SELECT 1, printf('%040x', i), 'refs/heads/branch-' || (i % 1000), "
        "'success', '2026-01-01T00:00:00Z', 'bench', 'change ' || i FROM n",
        {rows});
  if (!made) {
    std::fprintf(stderr, "restore_db: %s\n", made.error().Text().c_str());
    return 1;
  }
  if (auto copied = (*st)->Snapshot(ctx, dir + "/archived.db"); !copied) {
    std::fprintf(stderr, "restore_db: %s\n", copied.error().Text().c_str());
    return 1;
  }
  return 0;
}

int judge(const std::string& dir) {
  using namespace wendrix;
  const long rest = peakKiB();
  const auto start = std::chrono::steady_clock::now();
  auto judged = backup::PrepareRestoredDatabase(dir + "/archived.db", dir + "/data", nullptr);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!judged) std::fprintf(stderr, "restore_db: %s\n", judged.error().Text().c_str());
  std::printf("%ld %ld %.2f %s\n", rest, peakKiB(), seconds, judged ? "taken" : "refused");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string what = argc > 1 ? argv[1] : "";
  if (what == "make" && argc == 4) return make(argv[2], std::atoll(argv[3]), 0);
  if (what == "make-wide" && argc == 4) return make(argv[2], 1000, std::atoll(argv[3]));
  if (what == "judge" && argc == 3) return judge(argv[2]);
  std::fprintf(stderr,
               "usage: restore_db make <folder> <rows> | make-wide <folder> <mib> | judge "
               "<folder>\n");
  return 2;
}
