// The tool's documents agree with the tool: every command and each of its
// options, as the command line defines them, appear in the synopsis of
// `fwdesc --help`, of the manual page and of the README, and the bash
// completion offers exactly them; none of the four names an option the
// command lacks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "command_line.h"

namespace fwdesc::test {
namespace {

using nameSet = std::set<std::string>;

// One option of a command: all its names (`-j`, `--jobs`).
using optionNames = std::vector<std::string>;

struct commandOptions {
    std::vector<optionNames> options;
    nameSet allNames() const
    {
        nameSet names;
        for (const auto& option : options)
            names.insert(option.begin(), option.end());
        return names;
    }
};

bool isHelp(const optionNames& names)
{
    return std::find(names.begin(), names.end(), "--help") != names.end();
}

// Every command as the tool defines it ("" for the tool itself, "build
// named" for a kind of build), with its options.
const std::map<std::string, commandOptions>& definedCommands()
{
    static const std::map<std::string, commandOptions> commands = [] {
        std::map<std::string, commandOptions> out;
        tool::commandLine line;
        const auto add = [&out](const std::string& name, const CLI::App& app) {
            commandOptions& command = out[name];
            for (const CLI::Option* option : app.get_options()) {
                if (!option->nonpositional())
                    continue;
                optionNames names;
                for (const std::string& s : option->get_snames())
                    names.push_back("-" + s);
                for (const std::string& l : option->get_lnames())
                    names.push_back("--" + l);
                command.options.push_back(names);
            }
        };
        add("", line.app);
        for (const CLI::App* command : line.app.get_subcommands({})) {
            const auto kinds = command->get_subcommands({});
            if (kinds.empty())
                add(command->get_name(), *command);
            for (const CLI::App* kind : kinds)
                add(command->get_name() + " " + kind->get_name(), *kind);
        }
        return out;
    }();
    return commands;
}

std::string readText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string commandOutput(const std::string& command)
{
    std::FILE* pipe = popen(command.c_str(), "r");
    std::string out;
    char buffer[4096];
    for (std::size_t got; pipe != nullptr && (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        out.append(buffer, got);
    if (pipe != nullptr)
        pclose(pipe);
    return out;
}

// One synopsis entry, `fwdesc build named NAME [--size N] ...`: its
// command words, and the option names it shows.
struct synopsisEntry {
    std::string command;
    nameSet options;
};

bool isCommandWord(const std::string& word)
{
    for (const char* known : {"describe", "report", "manifest", "check", "build", "named", "sectioned", "fixed"})
        if (word == known)
            return true;
    return false;
}

synopsisEntry parseEntry(const std::string& text)
{
    synopsisEntry entry;
    std::istringstream words(text);
    std::string word;
    words >> word; // fwdesc
    bool inCommand = true;
    while (words >> word) {
        std::string bare;
        for (char c : word)
            if (c != '[' && c != ']')
                bare += c;
        if (inCommand && bare.empty())
            continue;
        if (inCommand && isCommandWord(bare)) {
            entry.command += (entry.command.empty() ? "" : " ") + bare;
            continue;
        }
        inCommand = false;
        // Option names: runs of letters, digits and '-' that begin with '-'.
        std::string run;
        const auto endRun = [&] {
            if (run.size() > 1 && run[0] == '-' && run != "--")
                entry.options.insert(run);
            run.clear();
        };
        for (char c : word) {
            if (std::isalnum(static_cast<unsigned char>(c)) || c == '-')
                run += c;
            else
                endRun();
        }
        endRun();
    }
    return entry;
}

// Lines that begin with `fwdesc` start an entry; more indented lines go on.
std::vector<synopsisEntry> parseSynopsisLines(const std::string& text)
{
    std::vector<std::string> entries;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        const std::size_t first = line.find_first_not_of(' ');
        if (first == std::string::npos)
            continue;
        if (line.compare(first, 7, "fwdesc ") == 0)
            entries.push_back(line.substr(first));
        else if (!entries.empty())
            entries.back() += " " + line.substr(first);
    }
    std::vector<synopsisEntry> out;
    for (const auto& e : entries)
        out.push_back(parseEntry(e));
    return out;
}

// The manual page's synopsis as plain text: macros and font escapes
// dropped, entries split at `.br`.
std::vector<synopsisEntry> manSynopsis(const std::string& page)
{
    const std::size_t start = page.find(".SH SYNOPSIS\n");
    const std::size_t end = page.find(".SH ", start + 1);
    std::istringstream lines(page.substr(start, end - start));
    std::vector<std::string> entries(1);
    std::string heading;
    std::getline(lines, heading);
    for (std::string line; std::getline(lines, line);) {
        if (line == ".br") {
            entries.emplace_back();
            continue;
        }
        std::string plain;
        std::size_t at = 0;
        if (line[0] == '.')
            at = line.find(' ') == std::string::npos ? line.size() : line.find(' ') + 1;
        for (; at < line.size(); ++at) {
            if (line[at] == '\\' && at + 1 < line.size() && line[at + 1] == '-') {
                plain += '-';
                ++at;
            } else if (line[at] == '\\' && at + 2 < line.size() && line[at + 1] == 'f') {
                at += 2;
            } else if (line[at] != '"') {
                plain += line[at];
            }
        }
        entries.back() += (entries.back().empty() ? "" : " ") + plain;
    }
    std::vector<synopsisEntry> out;
    for (const auto& e : entries)
        if (!e.empty())
            out.push_back(parseEntry(e));
    return out;
}

// The README's synopsis: the fenced block that begins with the default
// command's form.
std::vector<synopsisEntry> readmeSynopsis(const std::string& readme)
{
    const std::size_t start = readme.find("```\nfwdesc [describe]");
    if (start == std::string::npos)
        return {};
    const std::size_t end = readme.find("```", start + 4);
    return parseSynopsisLines(readme.substr(start + 4, end - start - 4));
}

// Each command's synopsis shows each of its options by one of its names,
// and no name the command lacks; a command with several forms (report
// from paths or --from recorded lines) shows them across its forms. Help
// may go unshown but for the tool's own entry.
void expectSynopsisAgrees(const std::vector<synopsisEntry>& entries, const std::string& where)
{
    SCOPED_TRACE(where);
    std::map<std::string, std::set<std::string>> shownByCommand;
    for (const synopsisEntry& entry : entries) {
        SCOPED_TRACE("fwdesc " + entry.command);
        const auto defined = definedCommands().find(entry.command);
        ASSERT_NE(defined, definedCommands().end()) << "a command the tool does not have";
        const nameSet names = defined->second.allNames();
        for (const std::string& shown : entry.options)
            EXPECT_EQ(names.count(shown), 1u) << shown << " is not an option of this command";
        shownByCommand[entry.command].insert(entry.options.begin(), entry.options.end());
    }
    for (const auto& [command, defined] : definedCommands()) {
        SCOPED_TRACE("fwdesc " + command);
        const auto shownHere = shownByCommand.find(command);
        if (shownHere == shownByCommand.end()) {
            ADD_FAILURE() << "no synopsis of fwdesc " << command;
            continue;
        }
        for (const optionNames& option : defined.options) {
            if (isHelp(option) && !command.empty())
                continue;
            if (command.empty() && option != optionNames{"--version"} && !isHelp(option))
                continue;
            bool shown = false;
            for (const std::string& name : option)
                shown = shown || shownHere->second.count(name) != 0;
            EXPECT_TRUE(shown) << option.back() << " is not shown";
        }
    }
}

TEST(DocumentsAgree, HelpShowsEveryCommandAndOption)
{
    const std::string help = commandOutput(std::string(FWDESC_TOOL_PATH) + " --help");
    const std::size_t start = help.find("Usage:\n  fwdesc [describe]");
    ASSERT_NE(start, std::string::npos) << help;
    const std::size_t end = help.find("\n\n", start);
    expectSynopsisAgrees(parseSynopsisLines(help.substr(start, end - start)), "fwdesc --help");
    // Each command's own help comes from the same definition; each is there.
    for (const auto& [command, options] : definedCommands()) {
        if (!command.empty()) {
            EXPECT_NE(commandOutput(std::string(FWDESC_TOOL_PATH) + " " + command + " --help").find("Usage:"),
                      std::string::npos)
                << command;
        }
    }
}

TEST(DocumentsAgree, ManualPageShowsEveryCommandAndOption)
{
    const std::string page = readText(FWDESC_MAN_SOURCE);
    expectSynopsisAgrees(manSynopsis(page), "fwdesc(1)");
    // Each command has its section, and each long option is told there or
    // in another section.
    for (const char* section : {".SH DESCRIBE", ".SH REPORT", ".SH MANIFEST", ".SH CHECK", ".SH BUILD",
                                ".SH EXIT STATUS", ".SH SEE ALSO"})
        EXPECT_NE(page.find(std::string(section) + "\n"), std::string::npos) << section;
    const std::string body = page.substr(page.find(".SH DESCRIPTION"));
    for (const auto& [command, defined] : definedCommands()) {
        for (const optionNames& option : defined.options) {
            std::string escaped;
            for (char c : option.back())
                escaped += c == '-' ? std::string("\\-") : std::string(1, c);
            if (!isHelp(option) && option.back() != "--version") {
                EXPECT_NE(body.find(escaped), std::string::npos) << option.back() << " of " << command;
            }
        }
    }
}

TEST(DocumentsAgree, ReadmeShowsEveryCommandAndOption)
{
    const auto entries = readmeSynopsis(readText(FWDESC_README));
    ASSERT_FALSE(entries.empty()) << "no synopsis block in the README";
    expectSynopsisAgrees(entries, "README.md");
}

// A shell command that has bash run `script`, given on its standard input.
std::string inBash(const std::string& script)
{
    return "bash <<'FWDESC_SCRIPT_END'\n" + script + "\nFWDESC_SCRIPT_END\n";
}

// What the completion offers after `fwdesc COMMAND -`: every name of every
// option of the command, and nothing else.
nameSet completedOptions(const std::string& command)
{
    std::string words = "fwdesc";
    for (std::istringstream in(command); in;) {
        std::string word;
        if (in >> word)
            words += " " + word;
    }
    const std::string script = "source '" + std::string(FWDESC_COMPLETION) + "'; COMP_WORDS=(" + words +
                               " -); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _fwdesc; "
                               "printf '%s\\n' \"${COMPREPLY[@]}\"";
    const std::string out = commandOutput(inBash(script));
    nameSet names;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty())
            names.insert(line.back() == '=' ? line.substr(0, line.size() - 1) : line);
    return names;
}

TEST(DocumentsAgree, CompletionOffersEachCommandsOptions)
{
    nameSet commands;
    for (const auto& [command, options] : definedCommands()) {
        SCOPED_TRACE("fwdesc " + command);
        nameSet wanted = options.allNames();
        if (command.empty()) {
            // Without a command word the completion offers describe's
            // options, describe being the default command.
            const nameSet describe = definedCommands().at("describe").allNames();
            wanted.insert(describe.begin(), describe.end());
            // -h alone is describe's as well.
        } else if (command.find(' ') == std::string::npos) {
            commands.insert(command);
        }
        EXPECT_EQ(completedOptions(command), wanted);
    }
    // And the commands, where a command may come.
    const std::string script = "source '" + std::string(FWDESC_COMPLETION) +
                               "'; cd \"$(mktemp -d)\"; COMP_WORDS=(fwdesc ''); COMP_CWORD=1; _fwdesc; "
                               "printf '%s\\n' \"${COMPREPLY[@]}\"";
    nameSet offered;
    std::istringstream lines(commandOutput(inBash(script)));
    for (std::string line; std::getline(lines, line);)
        offered.insert(line);
    commands.insert("build");
    EXPECT_EQ(offered, commands);
}

} // namespace
} // namespace fwdesc::test
