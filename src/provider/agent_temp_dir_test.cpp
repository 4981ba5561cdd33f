/*
 * Tests the per-agent scratch folders on the real file system. A fixture points XDG_RUNTIME_DIR,
 * XDG_CACHE_HOME and HOME into a scratch folder. Cases then check which root is picked and that
 * agent_temp_dir creates or narrows folders to mode 0700. They also check that
 * check_private_folder refuses links, files, widened modes, missing folders, another user's folder
 * and empty or relative paths, with the exact sentence shown to the user.
 */
#include "provider/agent_temp_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "support/scratch_folder.h"

namespace tw {
namespace {

namespace fs = std::filesystem;

// Each case sets the variables it needs; the test binary runs one test per
// process, so changing the environment here touches no other test.
class AgentTempDirTest : public ::testing::Test {
 protected:
  // Only the runtime folder is created. The cache and home folders are left for agent_temp_dir,
  // which creates the root's missing parents itself.
  AgentTempDirTest() {
    ::chmod(scratch_.path().c_str(), 0700);
    runtime_ = scratch_ / "runtime";
    fs::create_directories(runtime_);
    ::chmod(runtime_.c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (scratch_ / "cache").c_str(), 1);
    ::setenv("HOME", (scratch_ / "home").c_str(), 1);
  }

  // Keeps permission and special bits but not the file type, so a mode compares exactly with
  // 0700u. A failing lstat leaves the zeroed stat and gives 0.
  static mode_t mode_of(const fs::path& path) {
    struct stat info {};
    ::lstat(path.c_str(), &info);
    return info.st_mode & 07777;
  }

  test::ScratchFolder scratch_;
  fs::path runtime_;
};

TEST_F(AgentTempDirTest, RootFollowsTheUsersPrivateFolders) {
  // A relative XDG_RUNTIME_DIR is skipped in favour of the cache folder. An empty XDG_CACHE_HOME
  // is skipped in favour of HOME plus ".cache".
  EXPECT_EQ(agent_temp_root(), runtime_ / "app.tamberlowick.desktop");
  ::setenv("XDG_RUNTIME_DIR", "relative/run", 1);
  EXPECT_EQ(agent_temp_root(), scratch_ / "cache" / "app.tamberlowick.desktop");
  ::unsetenv("XDG_RUNTIME_DIR");
  ::setenv("XDG_CACHE_HOME", "", 1);
  EXPECT_EQ(agent_temp_root(), scratch_ / "home" / ".cache" / "app.tamberlowick.desktop");
}

TEST_F(AgentTempDirTest, CreatesPrivateFoldersWithTheirParents) {
  ::unsetenv("XDG_RUNTIME_DIR");
  // The root now comes from XDG_CACHE_HOME, whose folder does not exist yet, so the parents are
  // created too.
  fs::path folder = agent_temp_dir("revisor");
  EXPECT_EQ(folder, scratch_ / "cache" / "app.tamberlowick.desktop" / "tamberlowick-revisor");
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(folder.parent_path()), 0700u);
  EXPECT_TRUE(check_private_folder(folder));
  // A second call finds the folder as it left it.
  EXPECT_EQ(agent_temp_dir("revisor"), folder);
}

// Both folders already belong to this user, with wider modes (0755 and 0777), and are narrowed to
// 0700 rather than refused.
TEST_F(AgentTempDirTest, NarrowsItsOwnFolderLeftOpen) {
  fs::path root = runtime_ / "app.tamberlowick.desktop";
  fs::create_directories(root / "tamberlowick-a");
  ::chmod(root.c_str(), 0755);
  ::chmod((root / "tamberlowick-a").c_str(), 0777);
  fs::path folder = agent_temp_dir("a");
  EXPECT_EQ(mode_of(root), 0700u);
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_TRUE(check_private_folder(folder));
}

TEST_F(AgentTempDirTest, RefusesFoldersOthersCouldReach) {
  fs::path root = runtime_ / "app.tamberlowick.desktop";
  // The root is made private first so that each later failure is reported for the agent's folder,
  // not for the root.
  fs::create_directories(root);
  ::chmod(root.c_str(), 0700);

  // A link planted where the agent's folder goes.
  fs::create_directories(scratch_ / "elsewhere");
  // lstat sees the link itself, so it is refused even though it points to a folder of this user.
  fs::create_directory_symlink(scratch_ / "elsewhere", root / "tamberlowick-link");
  fs::path linked = agent_temp_dir("link");
  EXPECT_EQ(check_private_folder(linked),
            std::unexpected("La carpeta temporal del agente " + linked.string() +
                            " no es privada: es un enlace."));

  // A file in its place.
  test::write_test_file(root / "tamberlowick-file", "x");
  fs::path file = agent_temp_dir("file");
  EXPECT_EQ(check_private_folder(file),
            std::unexpected("La carpeta temporal del agente " + file.string() +
                            " no es privada: no es una carpeta."));

  // A folder whose mode was widened after the check that created it.
  fs::path open = agent_temp_dir("open");
  ::chmod(open.c_str(), 0750);
  EXPECT_EQ(check_private_folder(open),
            std::unexpected("La carpeta temporal del agente " + open.string() +
                            " no es privada: otros usuarios pueden entrar en ella."));

  // Missing altogether.
  EXPECT_EQ(
      check_private_folder(root / "tamberlowick-none"),
      std::unexpected("La carpeta temporal del agente " + (root / "tamberlowick-none").string() +
                      " no es privada: No such file or directory."));

  // The root itself is checked too.
  fs::path inside = agent_temp_dir("inside");
  ::chmod(root.c_str(), 0711);
  // With the root at 0711 the parent check fails first, even though the agent's own folder is
  // still private.
  EXPECT_FALSE(check_private_folder(inside));
}

TEST_F(AgentTempDirTest, RefusesAFolderOfAnotherUser) {
  // Only root can hand a folder to another uid, so the case is skipped otherwise.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder away";
  fs::path folder = agent_temp_dir("ajeno");
  ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
  // Not narrowed nor taken back: it is someone else's.
  EXPECT_EQ(agent_temp_dir("ajeno"), folder);
  EXPECT_EQ(check_private_folder(folder),
            std::unexpected("La carpeta temporal del agente " + folder.string() +
                            " no es privada: pertenece a otro usuario."));
}

TEST_F(AgentTempDirTest, NoPrivateFolderWithoutABaseOrWithASlashInTheAlias) {
  // Any alias holding a slash gives an empty path, and nothing is created beside the runtime
  // folder.
  EXPECT_EQ(agent_temp_dir("../fuera"), fs::path());
  EXPECT_FALSE(fs::exists(runtime_ / "fuera"));
  const std::string message =
      "No hay una carpeta privada para los archivos temporales del agente (revisa "
      "XDG_RUNTIME_DIR, HOME y el alias).";
  // An empty path and a relative path both give the sentence that points to the variables and the
  // alias.
  EXPECT_EQ(check_private_folder(fs::path()), std::unexpected(message));
  EXPECT_EQ(check_private_folder("relative/folder"), std::unexpected(message));
}

}  // namespace
}  // namespace tw
