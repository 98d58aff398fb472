#include "paths.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace fwdesc::tool {

namespace {

namespace fs = std::filesystem;

// What identifies a directory, to see a link loop coming back to it.
std::string directoryIdentity(const fs::path& dir)
{
#ifdef _WIN32
    std::error_code ec;
    return fs::canonical(dir, ec).string();
#else
    struct stat status;
    if (stat(dir.c_str(), &status) != 0)
        return dir.string();
    return std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
#endif
}

class treeWalker {
public:
    treeWalker(const pathOptions& options, std::vector<pathEntry>& out)
        : options_(options), out_(out)
    {
    }

    void add(const fs::path& path)
    {
        std::error_code ec;
        if (options_.recursive && fs::is_directory(path, ec))
            addDirectory(path);
        else
            out_.push_back({path.string(), {}, {}});
    }

private:
    void addDirectory(const fs::path& dir)
    {
        const std::string identity = directoryIdentity(dir);
        if (std::find(chain_.begin(), chain_.end(), identity) != chain_.end()) {
            out_.push_back({dir.string(), "directory loop", {}});
            return;
        }
        std::error_code ec;
        std::vector<fs::path> children;
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
            children.push_back(it->path());
        if (ec) {
            out_.push_back({dir.string(), ec == std::errc::permission_denied
                                              ? "permission denied"
                                              : ec.message(), {}});
            return;
        }
        std::sort(children.begin(), children.end(),
                  [](const fs::path& a, const fs::path& b) {
                      return a.filename().string() < b.filename().string();
                  });
        chain_.push_back(identity);
        for (const fs::path& child : children) {
            std::error_code linkError;
            if (!options_.followSymlinks && fs::is_symlink(child, linkError))
                continue;
            add(child);
        }
        chain_.pop_back();
    }

    const pathOptions& options_;
    std::vector<pathEntry>& out_;
    std::vector<std::string> chain_;
};

} // namespace

std::vector<pathEntry> expandPaths(const std::vector<std::string>& arguments,
                                   const pathOptions& options)
{
    std::vector<pathEntry> out;
    treeWalker walker(options, out);
    for (const std::string& argument : arguments)
        walker.add(fs::path(argument));
    return out;
}

} // namespace fwdesc::tool
