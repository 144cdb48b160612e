// Builds resource folders on disk for tests: a manifest, skills, commands,
// agents, hooks and MCP server files at their conventional places, plus the
// odd shapes (links, deep folders, bad manifests) that type resolution and
// installers must cope with. Header only; every test package can use it.
//
//   ScratchDir tmp;
//   auto dir = SkillFolder(tmp.path() / "demo", "demo").path();
//   ResourceFolder(tmp.path() / "odd").Manifest(ManifestJson("odd")).McpJson().Agent("a.md");
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hivekit::testsupport {

namespace fs = std::filesystem;

// A fresh folder under the system temporary folder, removed with everything in it
// when the object goes away.
class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (fs::temp_directory_path() / "hivekit-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = fs::canonical(tmpl);
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Writes `text` to `path`, creating the folders above it.
inline void WriteFile(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// The file's bytes; empty when it cannot be read.
inline std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Every path below `root`, relative, in sorted order ("dir/" for folders).
inline std::vector<std::string> ListTree(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    std::string rel = fs::relative(e.path(), root).string();
    out.push_back(e.is_directory() ? rel + "/" : rel);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A manifest that passes validation, with `extra` object members appended
// verbatim (e.g. R"("skills": "./skills", "category": "dev")").
inline std::string ManifestJson(std::string_view name, std::string_view version = "1.0.0",
                                std::string_view extra = "") {
  std::string text = "{\n  \"name\": \"" + std::string(name) + "\",\n  \"version\": \"" +
                     std::string(version) +
                     "\",\n  \"description\": \"test resource\",\n  \"author\": {\"name\": "
                     "\"tester\"}";
  if (!extra.empty()) text += ",\n  " + std::string(extra);
  return text + "\n}\n";
}

// The server a server list file of McpJsonText runs, where published MCP
// resources keep it.
inline constexpr std::string_view kMcpServerScript = "mcp/server.js";

// A server list file with one stdio server `name` that runs `command` on
// kMcpServerScript.
inline std::string McpJsonText(std::string_view name = "demo-server",
                               std::string_view command = "node") {
  return "{\n  \"mcpServers\": {\n    \"" + std::string(name) + "\": {\n      \"command\": \"" +
         std::string(command) + "\",\n      \"args\": [\"${CLAUDE_PLUGIN_ROOT}/" +
         std::string(kMcpServerScript) + "\"]\n    }\n  }\n}\n";
}

// A resource folder under construction. Every call writes to disk at once.
class ResourceFolder {
 public:
  explicit ResourceFolder(fs::path root) : root_(std::move(root)) { fs::create_directories(root_); }

  const fs::path& path() const { return root_; }

  // .claude-plugin/plugin.json with exactly this text.
  ResourceFolder& Manifest(std::string_view json) {
    return File(".claude-plugin/plugin.json", json);
  }
  // Any file relative to the root.
  ResourceFolder& File(std::string_view rel, std::string_view text = "") {
    WriteFile(root_ / rel, text);
    return *this;
  }
  // An empty folder relative to the root.
  ResourceFolder& Dir(std::string_view rel) {
    fs::create_directories(root_ / rel);
    return *this;
  }
  // skills/<sub>/SKILL.md, or skills/SKILL.md when `sub` is empty.
  ResourceFolder& Skill(std::string_view sub = "") {
    fs::path rel = sub.empty() ? fs::path("skills") : fs::path("skills") / sub;
    std::string name = sub.empty() ? "skills" : std::string(sub);
    return File((rel / "SKILL.md").string(), "---\nname: " + name + "\ndescription: " + name +
                                                 " skill\n---\n\n# " + name + "\n");
  }
  // commands/<rel>, a slash command in Markdown (rel may hold folders).
  ResourceFolder& Command(std::string_view rel) {
    return File("commands/" + std::string(rel), "Run the " + std::string(rel) + " command.\n");
  }
  // agents/<rel>, an agent definition in Markdown.
  ResourceFolder& Agent(std::string_view rel) {
    return File("agents/" + std::string(rel), "---\nname: helper\n---\nYou help.\n");
  }
  // hooks/hooks.json.
  ResourceFolder& Hooks() { return File("hooks/hooks.json", "{\n  \"hooks\": {}\n}\n"); }
  // .mcp.json with this text, and the server script it runs by default.
  ResourceFolder& McpJson(std::string_view json = McpJsonText()) {
    File(kMcpServerScript, "process.stdin.pipe(process.stdout);\n");
    return File(".mcp.json", json);
  }
  // A symbolic link at `rel` pointing to `target` (taken as written).
  ResourceFolder& Link(std::string_view rel, const fs::path& target) {
    fs::create_directories((root_ / rel).parent_path());
    fs::create_symlink(target, root_ / rel);
    return *this;
  }

 private:
  fs::path root_;
};

// A single-skill resource: manifest and skills/<name>/SKILL.md.
inline ResourceFolder SkillFolder(const fs::path& root, std::string_view name,
                                  std::string_view version = "1.0.0") {
  ResourceFolder f(root);
  f.Manifest(ManifestJson(name, version)).Skill(name);
  return f;
}

// A pack: manifest and one skills/<sub>/SKILL.md per sub-skill.
inline ResourceFolder PackFolder(const fs::path& root, std::string_view name,
                                 std::initializer_list<std::string_view> subs,
                                 std::string_view version = "1.0.0") {
  ResourceFolder f(root);
  f.Manifest(ManifestJson(name, version));
  for (std::string_view sub : subs) f.Skill(sub);
  return f;
}

// An MCP resource: manifest and a .mcp.json with one server named after the resource.
inline ResourceFolder McpFolder(const fs::path& root, std::string_view name,
                                std::string_view version = "1.0.0") {
  ResourceFolder f(root);
  f.Manifest(ManifestJson(name, version)).McpJson(McpJsonText(name));
  return f;
}

// A Claude Code plugin: manifest, a skill, a command, an agent and hooks.
inline ResourceFolder PluginFolder(const fs::path& root, std::string_view name,
                                   std::string_view version = "1.0.0") {
  ResourceFolder f(root);
  f.Manifest(ManifestJson(name, version)).Skill(name).Command("run.md").Agent("helper.md").Hooks();
  return f;
}

}  // namespace hivekit::testsupport
