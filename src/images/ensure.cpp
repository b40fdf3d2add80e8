/*
 * Turns a preset into an image that docker can run: a direct image comes back untouched, a
 * Dockerfile is built under a tag derived from its text. Callers in this process that want the
 * same tag queue on one mutex. The existence test must follow the lock, so that a caller who
 * waited finds the image just built.
 */
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

#include "base/crypto.h"
#include "base/exec.h"
#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"
#include "images/images.h"

namespace wendrix::images {

namespace {

// Guards the table alone and is released before a tag's mutex is awaited, so a long build holds up
// no other tag.
std::mutex g_tableMu;
// One lock per image tag, created on first use and kept for the life of the process.
std::map<std::string, std::unique_ptr<std::mutex>> g_tagLocks;

std::string tempParent() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp && *tmp ? tmp : "/tmp";
}

}  // namespace

// The pointer outlives the table lock because entries are not erased. Call the returned action
// once, on the thread that locked, as std::mutex requires.
std::function<void()> lockRef(const std::string& tag) {
  std::mutex* m;
  {
    std::lock_guard<std::mutex> table(g_tableMu);
    auto& slot = g_tagLocks[tag];
    if (!slot) slot = std::make_unique<std::mutex>();
    m = slot.get();
  }
  m->lock();
  return [m] { m->unlock(); };
}

bool imageExists(const base::Context& ctx, const std::string& docker, const std::string& tag) {
  base::Command cmd;
  cmd.argv = {docker, "image", "inspect", "--format", "{{.Id}}", tag};
  auto out = base::Run(ctx, cmd);
  return out && out->ok();
}

std::string tagFor(const Preset& p) {
  return p.Name + ":" + base::Sha256Hex(p.Dockerfile).substr(0, 12);
}

Result<Preset::Image> Preset::Ensure(const base::Context& ctx, const std::string& docker) const {
  if (!Direct.empty()) return Image{Direct, false};
  if (Dockerfile.empty()) return Fail(Errorf("preset %s heeft geen dockerfile", Name));
  const std::string tag = tagFor(*this);
  auto unlock = lockRef(tag);
  // Unlocks on each way out; otherwise a failed build would leave the tag locked.
  struct Release {
    std::function<void()>& fn;
    ~Release() { fn(); }
  } release{unlock};

  if (imageExists(ctx, docker, tag)) return Image{tag, false};

  auto dir = base::MakeTempDir(tempParent(), "wendrix-preset-");
  if (!dir) return Fail(dir.error());
  // Declared after the lock's guard, so the folder is gone before the tag is unlocked.
  struct RemoveDir {
    std::string path;
    ~RemoveDir() { (void)base::RemoveAll(path); }
  } removeDir{*dir};

  TRY(base::WriteFileAtomic(base::JoinPath(*dir, "Dockerfile"), Dockerfile, 0644));
  base::Command cmd;
  cmd.argv = {docker, "build", "-t", tag, *dir};
  // Puts docker's error output into the text that a failed build returns.
  cmd.stderr_to_stdout = true;
  auto out = base::Run(ctx, cmd);
  if (!out) {
    return Fail(out.error());
  }
  if (!out->ok()) {
    std::string text = base::Trim(out->out);
    return Fail(Error(text.empty() ? base::ExitText(*out) : text));
  }
  return Image{tag, true};
}

}  // namespace wendrix::images
