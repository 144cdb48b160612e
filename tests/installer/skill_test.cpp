/*
 * Runs skill installs end to end against sandbox home, project and source folders, then checks the
 * paths placed, the messages returned and the errors given. A typical test builds a resource with
 * ResourceFolder or PackFolder, parses its manifest and passes both to InstallSkill with an
 * adapter, a scope, a mode and a target policy. Placement tests use the permissive Ours policy,
 * while the tests about the user's own folders build theirs with RecordedNames. Name checking,
 * target clearing, path resolving, removal, orphan cleanup and the integrity digest are called
 * directly. Steps inside one test share its sandbox, so their order matters.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <vector>

#include "fsx/fsx.hpp"
#include "installer/installer.hpp"
#include "installer_fixture.hpp"
#include "support/fake_links.hpp"

namespace hivekit::installer {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::InstallerSandbox;
using testing::IsLink;
using testsupport::ManifestJson;
using testsupport::ResourceFolder;
using testsupport::WriteFile;

// Reads the manifest back from disk, so a test installs what was really written there. A read
// error is carried in the same expected as a parse error; either one is a non-fatal failure, and
// the caller goes on with an empty PluginJson.
model::PluginJson Manifest(const fs::path& dir) {
  auto text = fsx::ReadFile(dir / ".claude-plugin/plugin.json");
  auto m = text ? model::ParsePluginJson(*text) : std::unexpected(text.error());
  // The streamed text is evaluated only when the check fails, so error() is not called on a parsed
  // manifest.
  EXPECT_TRUE(m) << m.error().message();
  return m.value_or(model::PluginJson{});
}

// Every target counts as hivekit's: the tests of placing, not of guarding.
TargetPolicy Ours() {
  TargetPolicy policy;
  // Says yes to whatever name is asked, so an existing target never stops an install on grounds of
  // ownership. Other refusals still hold, as the test with the source inside its own target shows.
  policy.Recorded = [](std::string_view) { return true; };
  return policy;
}

class InstallSkillTest : public ::testing::Test {
 protected:
  // A single skill "demo" with commands, in the conventional layout.
  fs::path DemoWithCommands() {
    // The command sits one level down, in commands/demo/, so that folder can be placed as a unit
    // beside the skill of the same name.
    return ResourceFolder(box_.sources() / "demo")
        .Manifest(ManifestJson("demo"))
        .Skill("demo")
        .Command("demo/run.md")
        .path();
  }

  // Members are initialised in this order, so the sandbox stands before either adapter is looked
  // up.
  InstallerSandbox box_;
  // The two agents differ in one point the tests rely on: claude-code has a commands folder of its
  // own, while cursor's commands would land among its skills and are skipped.
  const agent::AgentAdapter& claude_ = InstallerSandbox::Adapter("claude-code");
  const agent::AgentAdapter& cursor_ = InstallerSandbox::Adapter("cursor");
};

TEST_F(InstallSkillTest, LinksSkillAndCommandsIntoTheirFolders) {
  fs::path src = DemoWithCommands();
  auto r = InstallSkill(src, claude_, "user", "symlink", Manifest(src), Ours());
  ASSERT_TRUE(r) << r.error().message();

  fs::path skill = box_.home() / ".claude/skills/demo";
  fs::path cmd = box_.home() / ".claude/commands/demo";
  EXPECT_TRUE(IsLink(skill));
  // read_symlink returns the stored path without resolving it, so this pins the link to the
  // skill's own folder and not to the resource root with its manifest.
  EXPECT_EQ(fs::read_symlink(skill), src / "skills/demo");
  EXPECT_EQ(fs::read_symlink(cmd), src / "commands/demo");
  // ElementsAre fixes count and order: one line for each folder placed, skills before commands,
  // and the summary last.
  EXPECT_THAT(r->Messages, ElementsAre("已安装 skills 到 " + skill.string(),
                                       "已安装 commands 到 " + cmd.string(),
                                       "已安装 skill demo 到 claude-code (user, symlink)"));
  EXPECT_EQ(r->Installation, testing::Installation("claude-code", "symlink", "user"));
  EXPECT_EQ(r->Scope, "user");
  // Names are listed here only for a pack; a single skill leaves the list empty.
  EXPECT_TRUE(r->SubSkills.empty());
}

TEST_F(InstallSkillTest, AgentWithoutCommandFolderSkipsCommandsAndKeepsSkill) {
  fs::path src = DemoWithCommands();
  auto r = InstallSkill(src, cursor_, "project", "copy", Manifest(src), Ours());
  ASSERT_TRUE(r) << r.error().message();

  // Skills and commands share .agents/skills for this agent, so placing commands/demo would take
  // the place of skills/demo. The missing run.md shows that the commands were neither placed over
  // the skill nor merged into it.
  fs::path skill = box_.project() / ".agents/skills/demo";
  EXPECT_FALSE(IsLink(skill));
  EXPECT_TRUE(fs::exists(skill / "SKILL.md"));
  EXPECT_FALSE(fs::exists(skill / "run.md"));
  EXPECT_THAT(r->Messages,
              ElementsAre("已安装 skills 到 " + skill.string(),
                          "跳过 commands demo(该 agent commands 与 skills 同目录,装 command "
                          "会覆盖 skill)",
                          "已安装 skill demo 到 cursor (project, copy)"));
}

TEST_F(InstallSkillTest, ReinstallReplacesLinkWithCopyAndBackWithoutTouchingSource) {
  fs::path src = DemoWithCommands();
  model::PluginJson m = Manifest(src);
  fs::path skill = box_.home() / ".claude/skills/demo";

  // The three installs go link, copy, link at one target, which covers both changes of mode.
  ASSERT_TRUE(InstallSkill(src, claude_, "user", "symlink", m, Ours()));
  auto copied = InstallSkill(src, claude_, "user", "copy", m, Ours());
  ASSERT_TRUE(copied) << copied.error().message();
  EXPECT_FALSE(IsLink(skill));
  EXPECT_TRUE(fs::exists(skill / "SKILL.md"));
  // Clearing the link before copying must not have emptied what it pointed to.
  EXPECT_TRUE(fs::exists(src / "skills/demo/SKILL.md"));

  // This file exists only in the copied tree. Were the target still a link, the write would pass
  // through it and the last check would find stale.md in the source. It also gives the next
  // install a real folder with extra content to clear.
  WriteFile(skill / "stale.md", "left from the copy");
  ASSERT_TRUE(InstallSkill(src, claude_, "user", "symlink", m, Ours()));
  EXPECT_TRUE(IsLink(skill));
  EXPECT_FALSE(fs::exists(src / "skills/demo/stale.md"));
}

TEST_F(InstallSkillTest, FallsBackToCopyWhereLinksCannotBeMade) {
  // Passed as the last argument of InstallSkill in place of real link making. With EPERM as the
  // failure, the installer places a copy instead of returning the error.
  testsupport::FailingLinks no_links(EPERM);
  fs::path single = DemoWithCommands();
  fs::path pack = testsupport::PackFolder(box_.sources() / "pack", "pack", {"a", "b"}).path();

  auto r = InstallSkill(single, claude_, "user", "symlink", Manifest(single), Ours(), no_links);
  ASSERT_TRUE(r) << r.error().message();
  // The result gives the mode really used, not the one asked for, so whatever is recorded from it
  // matches the disk.
  EXPECT_EQ(r->Installation.Mode, "copy");
  EXPECT_EQ(r->Messages.back(), "已安装 skill demo 到 claude-code (user, copy)");
  EXPECT_FALSE(IsLink(box_.home() / ".claude/skills/demo"));
  EXPECT_TRUE(fs::exists(box_.home() / ".claude/commands/demo/run.md"));

  // A pack reports one mode for all its sub-skills. The check looks at b, the second of them, so
  // the fallback has to hold beyond the first.
  auto p = InstallSkill(pack, claude_, "user", "symlink", Manifest(pack), Ours(), no_links);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->Installation.Mode, "copy");
  EXPECT_TRUE(fs::exists(box_.home() / ".claude/skills/b/SKILL.md"));
}

// Which sub-skills a resource's layout and manifest make, and what is placed.
struct PackCase {
  // Becomes the test's name suffix through the generator at the end of the suite, so it must be
  // unique and made of letters, digits and underscores.
  std::string label;
  // Raw JSON members spliced into the manifest, such as a skills list.
  std::string manifest_extra;
  std::vector<std::string> skills;      // skills/<x>/SKILL.md ("" = skills/SKILL.md)
  std::vector<std::string> commands;    // commands/<x>/run.md
  // Compared as a whole, so order counts; an empty list means the resource is installed as one
  // skill.
  std::vector<std::string> sub_skills;  // expected SubSkills
  // Checked with fs::exists, which follows links, so a file below a linked skill folder counts as
  // placed.
  std::vector<std::string> placed;      // expected paths below ~/.claude
  std::string message;                  // a message that must be among the result's
};

class PackTest : public InstallSkillTest, public ::testing::WithParamInterface<PackCase> {};

TEST_P(PackTest, InstallsTheSubSkillsTheLayoutNames) {
  const PackCase& c = GetParam();
  // The name tools is the same for each case and matters to the outcome: a skill folder that is
  // also called tools turns the resource into a single skill.
  ResourceFolder f(box_.sources() / "tools");
  f.Manifest(ManifestJson("tools", "1.0.0", c.manifest_extra));
  for (const std::string& s : c.skills) f.Skill(s);
  for (const std::string& s : c.commands) f.Command(s + "/run.md");

  auto r = InstallSkill(f.path(), claude_, "user", "symlink", Manifest(f.path()), Ours());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->SubSkills, c.sub_skills);
  for (const std::string& rel : c.placed)
    EXPECT_TRUE(fs::exists(box_.home() / ".claude" / rel)) << rel;
  EXPECT_THAT(r->Messages, ::testing::Contains(c.message));
}

// Without a declared list, folders b and a come out as a, b. A declared list drops the missing
// path and still makes a pack, here of 1. A SKILL.md directly in skills/ gives one sub-skill named
// skills. With folders tools and extra in the resource tools, the folder that matches the
// resource's name wins, so the sub-skill list is empty and the summary speaks of a skill, not a
// pack.
INSTANTIATE_TEST_SUITE_P(
    Layouts, PackTest,
    ::testing::Values(
        PackCase{"subfolders_in_name_order",
                 "",
                 {"b", "a"},
                 {"a"},
                 {"a", "b"},
                 {"skills/a/SKILL.md", "skills/b/SKILL.md", "commands/a/run.md"},
                 "已安装 skill pack tools 到 claude-code (user, symlink, 2 个 sub-skill)"},
        PackCase{"declared_list_with_a_missing_path",
                 R"("skills": ["./skills/a", "./skills/gone"])",
                 {"a"},
                 {},
                 {"a"},
                 {"skills/a/SKILL.md"},
                 "已安装 skill pack tools 到 claude-code (user, symlink, 1 个 sub-skill)"},
        PackCase{"skills_folder_is_itself_a_skill",
                 "",
                 {""},
                 {},
                 {"skills"},
                 {"skills/skills/SKILL.md"},
                 "已安装 skill pack tools 到 claude-code (user, symlink, 1 个 sub-skill)"},
        PackCase{"folder_named_after_resource_is_single",
                 "",
                 {"tools", "extra"},
                 {},
                 {},
                 {"skills/tools/SKILL.md"},
                 "已安装 skill tools 到 claude-code (user, symlink)"}),
    [](const auto& info) { return info.param.label; });

// A plain skill folder (SKILL.md at the top, references and scripts beside it)
// declared as its own skills path is that one skill, not a pack of "." nor of
// its references and scripts folders.
TEST_F(InstallSkillTest, SkillsPathOfTheFolderItselfIsOneSkill) {
  // Both spellings must resolve to the resource's own folder. The second round rewrites the
  // manifest and installs over the link the first one made, so relinking is covered too.
  for (const char* declared : {R"("skills": "./")", R"("skills": ".")"}) {
    SCOPED_TRACE(declared);
    ResourceFolder f(box_.sources() / "plain");
    f.Manifest(ManifestJson("pdf", "1.0.0", declared))
        .File("SKILL.md", "---\nname: pdf\ndescription: d\n---\n")
        .File("references/forms.md", "x")
        .File("scripts/fill.py", "x");
    auto r = InstallSkill(f.path(), claude_, "user", "symlink", Manifest(f.path()), Ours());
    ASSERT_TRUE(r) << r.error().message();
    fs::path skill = box_.home() / ".claude/skills/pdf";
    ASSERT_TRUE(IsLink(skill));
    // The link is named pdf after the manifest, though the folder is called plain, and it points
    // at the whole resource so that references and scripts come along.
    EXPECT_EQ(fs::read_symlink(skill), f.path());
    EXPECT_TRUE(r->SubSkills.empty());
    EXPECT_THAT(r->Messages, ElementsAre("已安装 skills 到 " + skill.string(),
                                         "已安装 skill pdf 到 claude-code (user, symlink)"));
    EXPECT_FALSE(fs::exists(box_.home() / ".claude/skills/references"));
  }
}

TEST_F(InstallSkillTest, PackSkipMessageNamesTheMissingSource) {
  ResourceFolder f(box_.sources() / "tools");
  f.Manifest(ManifestJson("tools", "1.0.0", R"("skills": ["a", "gone"])")).Skill("a");
  auto r = InstallSkill(f.path(), claude_, "user", "copy", Manifest(f.path()), Ours());
  ASSERT_TRUE(r) << r.error().message();
  // A missing path is reported and skipped while the install succeeds. The message gives the path
  // joined to the resource folder, not the bare word from the manifest.
  EXPECT_THAT(r->Messages, ::testing::Contains("跳过声明但不存在的 sub-skill 路径 " +
                                               (f.path() / "gone").string()));
}

TEST_F(InstallSkillTest, NothingToPlaceStillSucceeds) {
  fs::path src = ResourceFolder(box_.sources() / "empty").Manifest(ManifestJson("empty")).path();
  auto r = InstallSkill(src, claude_, "user", "symlink", Manifest(src), Ours());
  ASSERT_TRUE(r) << r.error().message();
  // With no skills and no commands there is no line for a folder, only the summary. Declaring
  // skills that are all missing is different: the next test expects an error for that.
  EXPECT_THAT(r->Messages, ElementsAre("已安装 skill empty 到 claude-code (user, symlink)"));
  EXPECT_FALSE(fs::exists(box_.home() / ".claude/skills/empty"));
}

// Refusals happen before anything in the agent's folders is removed or written.
TEST_F(InstallSkillTest, RefusesBadNamesAndPathsBeforeTouchingAnything) {
  fs::path skills = box_.home() / ".claude/skills";
  // An unrelated skill that is already installed; it has to outlive each refused install.
  WriteFile(skills / "other/SKILL.md", "kept");
  // This is what ../outside resolves to from the resource folder. Because it exists and holds a
  // SKILL.md, those cases cannot be refused merely for a missing path.
  WriteFile(box_.sources() / "outside/SKILL.md", "private");

  // The name .. is refused both as the manifest's name and as the last element of a declared path,
  // as in sub/.. below. In the list with ../outside and a, the good entry does not rescue the bad
  // one: the whole install is refused and a is not placed.
  struct Case {
    std::string name, extra, error;
  } cases[] = {
      {"..", "", "非法的名称 \"..\""},
      {"ok", R"("skills": ["sub/.."])", "非法的名称 \"..\""},
      {"ok", R"("skills": "../outside")", "拒绝使用资源目录之外的路径"},
      {"ok", R"("skills": ["../outside", "a"])", "拒绝使用资源目录之外的路径"},
      // Every declared path missing: the single-skill road has nothing to link.
      {"ok", R"("skills": ["gone"])", "no such file or directory"},
  };
  // The resource is built anew and removed each round, so no case sees the files of the one
  // before.
  for (const Case& c : cases) {
    ResourceFolder f(box_.sources() / "res");
    f.Manifest(ManifestJson(c.name, "1.0.0", c.extra)).Skill("a");
    // Parsing accepts these manifests, so the refusals checked below come from InstallSkill and
    // not from the parser.
    auto parsed = model::ParsePluginJson(testsupport::ManifestJson(c.name, "1.0.0", c.extra));
    ASSERT_TRUE(parsed);
    auto r = InstallSkill(f.path(), claude_, "user", "symlink", *parsed, Ours());
    ASSERT_FALSE(r) << c.extra;
    EXPECT_THAT(r.error().message(), HasSubstr(c.error)) << c.extra;
    EXPECT_TRUE(fs::exists(skills / "other/SKILL.md"));
    EXPECT_FALSE(fs::exists(skills / "a"));
    fs::remove_all(f.path());
  }
  EXPECT_TRUE(fs::exists(box_.sources() / "outside/SKILL.md"));
}

// Adding a folder from inside the agent's own skills folder must not clear the
// source away before linking it.
TEST_F(InstallSkillTest, RefusesToClearATargetThatHoldsTheSource) {
  // The resource stands exactly where its skill demo would be placed, so clearing the target would
  // delete the source with it.
  fs::path src = box_.home() / ".claude/skills/demo";
  testsupport::SkillFolder(src, "demo");
  // Both modes clear the target before placing, so both need the refusal. The policy is Ours,
  // which rules out ownership as the reason for it.
  for (const char* mode : {"symlink", "copy"}) {
    auto r = InstallSkill(src, claude_, "user", mode, Manifest(src), Ours());
    ASSERT_FALSE(r) << mode;
    EXPECT_THAT(r.error().message(), HasSubstr("拒绝覆盖安装目标")) << mode;
    EXPECT_TRUE(fs::exists(src / "skills/demo/SKILL.md")) << mode;
  }
}

TEST(ValidateNameTest, AcceptsOnlyOnePlainPathElement) {
  // Backslashes are refused like slashes, so an accepted name is one element under either
  // separator.
  for (std::string_view bad : {"", ".", "..", "a/b", "../x", "a\\b", "..\\x", "/"})
    EXPECT_FALSE(ValidateName(bad)) << bad;
  // The explicit length keeps the NUL inside the view. Built from the literal alone, the view
  // would end at the first NUL and hold just a, a plain valid name.
  EXPECT_FALSE(ValidateName(std::string_view("a\0b", 3)));
  // Escape, newline and bell, then the control character U+009B twice: as its UTF-8 form C2 9B and
  // as a lone byte.
  for (std::string_view shown : {"a\x1b[2J", "a\nb", "bell\a", "a\xC2\x9B", "a\x9b"}) {
    auto refused = ValidateName(shown);
    ASSERT_FALSE(refused) << shown;
    EXPECT_THAT(refused.error().message(), HasSubstr(": 不能含控制字符"));
  }
  // Three dots are an ordinary file name, unlike one or two. The last name contains the bytes 8A,
  // 80 and 83, so the control check cannot refuse bytes from 80 to 9F by value alone; inside valid
  // UTF-8 they belong to letters.
  for (std::string_view good : {"demo", "a.b", "...", "-x", "技能"})
    EXPECT_TRUE(ValidateName(good)) << good;
}

TEST(ClearTargetTest, RefusesSuspiciousPathsAndRemovesNothing) {
  testsupport::ScratchDir tmp;
  WriteFile(tmp.path() / "keep/file", "x");
  // The paths below keep look like single items but are not: keep/.. is the scratch folder itself
  // and keep/. is keep. The check must judge the path as given, and the error repeats it
  // unchanged.
  for (fs::path bad : {fs::path(""), fs::path("."), fs::path(".."), fs::path("/"),
                       tmp.path() / "keep/..", tmp.path() / "keep/.", tmp.path() / "keep/../"}) {
    auto s = ClearTarget(bad);
    ASSERT_FALSE(s) << bad;
    EXPECT_EQ(s.error().message(), "拒绝清理可疑的安装目标路径: " + bad.string());
  }
  EXPECT_TRUE(fs::exists(tmp.path() / "keep/file"));
  // A target that is already absent counts as cleared, so a first install can take the same road
  // as a reinstall.
  EXPECT_TRUE(ClearTarget(tmp.path() / "missing"));
}

TEST(ResolvePathTest, JoinsRelativeAndCleansBoth) {
  // The dot elements, the detour through .. and the trailing slash all go, leaving /r/skills/a. An
  // absolute second argument replaces the base instead of being joined to it.
  EXPECT_EQ(ResolvePath("/r", "./skills/../skills/a/"), fs::path("/r/skills/a"));
  EXPECT_EQ(ResolvePath("/r", "/abs//x/./y"), fs::path("/abs/x/y"));
}

// A skill installed by link from the user's own folder (`add ./my-skill`), or a
// copy holding a link into it: removing the installation leaves their files.
TEST_F(InstallSkillTest, RemovingAnInstallationNeverFollowsLinks) {
  fs::path mine = box_.project() / "my-skill";
  ResourceFolder(mine).Manifest(ManifestJson("mine")).Skill("mine");
  fs::path data = box_.sources() / "data";
  WriteFile(data / "notes.md", "the user's");
  // The skill carries a link of its own to data. In symlink mode removal has to stop at the outer
  // link, and in copy mode at this inner one, with notes.md left in place both times.
  ResourceFolder(mine).Link("skills/mine/data", data);
  fs::path skills = claude_.GetSkillsDir("user");

  for (const char* mode : {"symlink", "copy"}) {
    ASSERT_TRUE(InstallSkill(mine, claude_, "user", mode, Manifest(mine), Ours())) << mode;
    ASSERT_TRUE(RemoveInstalled(skills, "mine")) << mode;
    // symlink_status looks at the entry itself. A plain exists would follow a link and report a
    // dangling leftover as gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(skills / "mine"))) << mode;
    EXPECT_TRUE(fs::exists(mine / "skills/mine/SKILL.md")) << mode;
    EXPECT_TRUE(fs::exists(data / "notes.md")) << mode;
  }
  // Joined to the skills folder, this name would mean the folder above it, so it is refused and
  // nothing is removed.
  EXPECT_FALSE(RemoveInstalled(skills, ".."));
  EXPECT_TRUE(fs::exists(skills));
}

TEST_F(InstallSkillTest, OrphanCleanupRemovesDroppedSubSkillsFromBothFolders) {
  ResourceFolder f = testsupport::PackFolder(box_.sources() / "tools", "tools", {"a", "b", "c"});
  // Only b has commands, so dropping b means clearing an entry in each of the two folders.
  f.Command("b/run.md");
  ASSERT_TRUE(InstallSkill(f.path(), claude_, "user", "symlink", Manifest(f.path()), Ours()));
  fs::path claude = box_.home() / ".claude";
  ASSERT_TRUE(fs::exists(claude / "commands/b"));

  // The first list is what was installed before and the second what the resource has now; b is
  // only in the first, so b is the orphan.
  auto r = CleanupOrphanSkillTargets(claude_, "user", {"a", "b", "c"}, {"a", "c"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_THAT(*r, ElementsAre("已清理孤儿 sub-skill b (claude-code/user)"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(claude / "skills/b")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(claude / "commands/b")));
  EXPECT_TRUE(fs::exists(claude / "skills/a/SKILL.md"));
  EXPECT_TRUE(fs::exists(f.path() / "skills/b/SKILL.md"));

  // a is kept and c was not there before, so nothing is orphaned. The answer is an empty list and
  // not an error.
  auto none = CleanupOrphanSkillTargets(claude_, "user", {"a"}, {"a", "c"});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// A lock file is shared with the project; a crafted "subSkills" list must not
// reach outside the agent's folders, nor start removing the valid names.
TEST_F(InstallSkillTest, OrphanCleanupRefusesCraftedNames) {
  // From .claude/skills, the name ../../victim leads to exactly this folder, so following it would
  // destroy a real file.
  fs::path victim = box_.home() / "victim";
  WriteFile(victim / "id_rsa", "secret");
  fs::path skills = claude_.GetSkillsDir("user");
  WriteFile(skills / "a/SKILL.md", "a");

  for (std::string crafted : {"../../victim", "..", "", "a/../../.."}) {
    // The valid name a comes first and is an orphan as well, because the new list is empty. It is
    // still there at the end, so all names must be checked before the first removal.
    auto r = CleanupOrphanSkillTargets(claude_, "user", {"a", crafted}, {});
    ASSERT_FALSE(r) << crafted;
    EXPECT_THAT(r.error().message(), HasSubstr("非法的名称")) << crafted;
  }
  EXPECT_TRUE(fs::exists(victim / "id_rsa"));
  EXPECT_TRUE(fs::exists(skills / "a/SKILL.md"));
}

// Trailing arguments default to empty, so a call spells out just the fields its kind of source
// uses.
model::LockSource Source(std::string type, std::string url, std::string repo = "",
                         std::string ref = "", std::string path = "") {
  model::LockSource s;
  s.Type = std::move(type);
  s.URL = std::move(url);
  s.Repo = std::move(repo);
  s.Ref = std::move(ref);
  s.Path = std::move(path);
  return s;
}

TEST(ComputeIntegrityTest, DigestsNameVersionAndOrigin) {
  model::PluginJson m;
  m.Name = "demo";
  m.Version = "1.0.0";
  // The digests are pinned as literals, so a change in which fields are hashed, or in how they are
  // joined, shows up here.
  EXPECT_EQ(ComputeIntegrity(m, Source("local", "/src/demo")), "sha256-859a874d9a2bc279");

  model::PluginJson html = m;
  // Fixes how <, & and > enter the digest; escaping them differently before hashing would change
  // it.
  html.Name = "a<b&c>";
  html.Version = "2.0.0";
  EXPECT_EQ(ComputeIntegrity(html, Source("github", "", "team/tool", "v2")),
            "sha256-7996b3d650d54753");

  model::PluginJson rel = m;
  rel.Name = "rel";
  EXPECT_EQ(ComputeIntegrity(rel, Source("relative", "", "", "", "skills/one")),
            "sha256-ab10cea9abcfd2e4");
  // Same digest as for skills/one: with a relative source the path does not take part.
  EXPECT_EQ(ComputeIntegrity(rel, Source("relative", "", "", "", "skills/two")),
            "sha256-ab10cea9abcfd2e4");
}

// What already stands at a pack's target decides whether the install may go
// on: a folder the user wrote there by hand is never deleted.
TEST_F(InstallSkillTest, TheUsersOwnFolderAtATargetIsNeverDeleted) {
  fs::path pack =
      testsupport::PackFolder(box_.sources() / "review", "review", {"code-review"}).path();
  // The target is named after the sub-skill, not after the pack, and the recorded names in the
  // cases follow that.
  fs::path target = claude_.GetSkillsDir("user") / "code-review";
  fs::path elsewhere = box_.sources() / "theirs";
  WriteFile(elsewhere / "SKILL.md", "linked by the user");
  // No name is recorded and force is not set, so only the item itself can show that it came from
  // an earlier install.
  const TargetPolicy nothing_recorded = RecordedNames({});
  // Three things let an install replace what it finds: a recorded name, a link into the resource,
  // or a copy with the same content as the resource. One added file, notes.md, is enough to end
  // the last of these, since the folder then holds the user's work.
  struct Case {
    std::string label;
    std::function<void()> plant;
    TargetPolicy policy;
    bool replaced;
  } cases[] = {
      {"hand-written folder", [&] { WriteFile(target / "SKILL.md", "mine"); }, nothing_recorded,
       false},
      {"hand-written file", [&] { WriteFile(target, "mine"); }, nothing_recorded, false},
      {"the user's link", [&] { fs::create_directory_symlink(elsewhere, target); },
       nothing_recorded, false},
      {"recorded in a lock file", [&] { WriteFile(target / "SKILL.md", "old copy"); },
       RecordedNames({"code-review"}), true},
      {"link into the resource",
       [&] { fs::create_directory_symlink(pack / "skills/code-review", target); }, nothing_recorded,
       true},
      {"an earlier copy of the same content",
       [&] { fs::copy(pack / "skills/code-review", target, fs::copy_options::recursive); },
       nothing_recorded, true},
      {"a copy the user has edited",
       [&] {
         fs::copy(pack / "skills/code-review", target, fs::copy_options::recursive);
         WriteFile(target / "notes.md", "mine");
       },
       nothing_recorded, false},
  };
  for (const Case& c : cases) {
    // remove_all deletes a link and not what it points to, so the pack and the elsewhere folder
    // keep their files from round to round. The parent has to exist before a link or a copy can be
    // planted.
    fs::remove_all(target);
    fs::create_directories(target.parent_path());
    c.plant();
    // Taken before the install, so the checks can tell that a refusal left the same kind of entry
    // and did not swap the user's link for a folder.
    const bool was_link = fs::is_symlink(target);
    auto r = InstallSkill(pack, claude_, "user", "copy", Manifest(pack), c.policy);
    if (c.replaced) {
      ASSERT_TRUE(r) << c.label << ": " << r.error().message();
      EXPECT_TRUE(fs::exists(target / "SKILL.md")) << c.label;
      continue;
    }
    ASSERT_FALSE(r) << c.label;
    // The user needs both parts to act on the refusal: which path is in the way, and the flag that
    // goes ahead anyway.
    EXPECT_THAT(r.error().message(), HasSubstr(target.string())) << c.label;
    EXPECT_THAT(r.error().message(), HasSubstr("--force")) << c.label;
    EXPECT_EQ(fs::is_symlink(target), was_link) << c.label;
    EXPECT_TRUE(fs::exists(target)) << c.label;
  }
  EXPECT_TRUE(fs::exists(elsewhere / "SKILL.md"));
}

// Codex follows a link to the skill's real folder and names a skill found
// below a plugin manifest "<plugin>:<skill>"; a copy is named by itself.
TEST_F(InstallSkillTest, CodexGetsCopiesOfSkillsBelowAPluginManifest) {
  const agent::AgentAdapter& codex = InstallerSandbox::Adapter("codex");
  fs::path pack =
      testsupport::PackFolder(box_.sources() / "review", "review", {"code-review"}).path();
  auto r = InstallSkill(pack, codex, "user", "symlink", Manifest(pack), Ours());
  ASSERT_TRUE(r) << r.error().message();
  fs::path target = codex.GetSkillsDir("user") / "code-review";
  // A link was asked for, but the skill lies below the pack's plugin.json, so this agent gets a
  // copy, and the result and a message say so.
  EXPECT_FALSE(IsLink(target));
  EXPECT_TRUE(fs::exists(target / "SKILL.md"));
  EXPECT_EQ(r->Installation.Mode, "copy");
  EXPECT_THAT(r->Messages,
              ::testing::Contains(HasSubstr("Codex 会给链接到 Plugin 目录内的 skill")));

  // A plain skill without a manifest above it stays a link; other agents link either way.
  fs::path plain = box_.sources() / "plain";
  WriteFile(plain / "SKILL.md", "---\nname: plain\ndescription: d\n---\n");
  // Built in memory on purpose: a manifest written into the folder would put the skill below one
  // and turn the expected link into a copy.
  model::PluginJson m;
  m.Name = "plain";
  m.Skills = model::FlexField::FromString("./");
  auto linked = InstallSkill(plain, codex, "user", "symlink", m, Ours());
  ASSERT_TRUE(linked) << linked.error().message();
  EXPECT_TRUE(IsLink(codex.GetSkillsDir("user") / "plain"));
  // The same pack and mode with another agent gives a link, so the copy above depends on the agent
  // and not on the pack alone.
  ASSERT_TRUE(InstallSkill(pack, claude_, "user", "symlink", Manifest(pack), Ours()));
  EXPECT_TRUE(IsLink(claude_.GetSkillsDir("user") / "code-review"));
}

TEST_F(InstallSkillTest, ForceMovesTheUsersFolderToADatedBackup) {
  fs::path pack =
      testsupport::PackFolder(box_.sources() / "review", "review", {"code-review"}).path();
  fs::path target = claude_.GetSkillsDir("user") / "code-review";
  WriteFile(target / "SKILL.md", "mine");

  // No recorded name together with force: the same folder that is refused in the earlier test is
  // now moved aside, and the link takes its place.
  auto r = InstallSkill(pack, claude_, "user", "symlink", Manifest(pack), RecordedNames({}, true));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(IsLink(target));
  fs::path backups = box_.home() / ".hivekit/backup";
  std::vector<fs::path> kept;
  // No stamp is set here, so the name of the run's folder is not known beforehand and the backup
  // is found by its SKILL.md.
  for (const auto& e : fs::recursive_directory_iterator(backups))
    if (e.path().filename() == "SKILL.md") kept.push_back(e.path());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(fsx::ReadFile(kept[0]).value_or(""), "mine");
  EXPECT_EQ(kept[0].parent_path().filename(), "code-review");
  // The notice comes before the install lines and names the folder that now holds the user's
  // version.
  EXPECT_THAT(r->Messages.front(), HasSubstr(kept[0].parent_path().string()));
}

// One run's backups share a folder: each agent's item gets a path of its own
// there, and a backup never takes the place of anything already in it.
TEST_F(InstallSkillTest, ForceKeepsEveryAgentsItemAndReplacesNoBackup) {
  fs::path pack =
      testsupport::PackFolder(box_.sources() / "review", "review", {"code-review"}).path();
  fs::path elsewhere = box_.sources() / "theirs";
  struct Kind {
    // Each kind is planted with a text and read back by that text, so a backup can be matched to
    // its owner and not just counted.
    std::string label;
    std::function<void(const fs::path& at, const std::string& text)> plant;
    std::function<std::string(const fs::path& kept)> read;
  } kinds[] = {
      {"folder", [](const fs::path& at, const std::string& t) { WriteFile(at / "SKILL.md", t); },
       [](const fs::path& kept) { return fsx::ReadFile(kept / "SKILL.md").value_or(""); }},
      {"file", [](const fs::path& at, const std::string& t) { WriteFile(at, t); },
       [](const fs::path& kept) { return fsx::ReadFile(kept).value_or(""); }},
      {"link",
       [&](const fs::path& at, const std::string& t) {
         fs::create_directories(at.parent_path());
         // A link holds no text, so the text becomes the last element of its target. Nothing
         // exists there, so the link dangles and must be moved as a link, without being followed.
         fs::create_directory_symlink(elsewhere / t, at);
       },
       [](const fs::path& kept) {
         return IsLink(kept) ? fs::read_symlink(kept).filename().string() : "";
       }},
  };
  int round = 0;
  for (const Kind& kind : kinds) {
    TargetPolicy policy = RecordedNames({}, true);
    // A fixed stamp makes the backup path predictable and lets both agents' installs share one run
    // folder; the counter keeps the three kinds apart.
    policy.BackupStamp = "run-" + std::to_string(++round);
    fs::path run = box_.home() / ".hivekit/backup" / policy.BackupStamp;
    // What an earlier backup left where this run's first one would go.
    fs::path earlier = run / "claude-code/skills/code-review";
    kind.plant(earlier, "earlier");
    std::vector<std::pair<const agent::AgentAdapter*, std::string>> owners = {
        {&claude_, "claude's"}, {&cursor_, "cursor's"}};
    std::vector<std::string> lines;
    for (const auto& [adapter, text] : owners) {
      fs::path target = adapter->GetSkillsDir("user") / "code-review";
      // Clears what the previous round installed, so that the next kind can be planted in its
      // place.
      fs::remove_all(target);
      kind.plant(target, text);
      auto r = InstallSkill(pack, *adapter, "user", "symlink", Manifest(pack), policy);
      ASSERT_TRUE(r) << kind.label << ": " << r.error().message();
      EXPECT_TRUE(IsLink(target)) << kind.label;
      lines.push_back(r->Messages.front());
    }
    EXPECT_EQ(kind.read(earlier), "earlier") << kind.label;
    // The plain name is taken by the earlier backup, so claude-code's item moves to the suffix .1.
    // Cursor has a folder of its own in the run and needs no suffix.
    EXPECT_EQ(kind.read(run / "claude-code/skills/code-review.1"), "claude's") << kind.label;
    EXPECT_EQ(kind.read(run / "cursor/skills/code-review"), "cursor's") << kind.label;
    EXPECT_THAT(lines[0], HasSubstr((run / "claude-code/skills/code-review.1").string()));
    EXPECT_THAT(lines[1], HasSubstr((run / "cursor/skills/code-review").string()));
    // Masking with all keeps the nine read, write and execute bits, so a set-group bit taken over
    // from a parent does not matter. What is left must be owner only, since backups hold the
    // user's files.
    EXPECT_EQ(fs::status(run / "cursor").permissions() & fs::perms::all, fs::perms::owner_all);
  }
}

}  // namespace
}  // namespace hivekit::installer
