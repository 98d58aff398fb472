#include "describing/file_collection.h"

#include <algorithm>
#include <stdexcept>

#include "describing/escape_text.h"
#include "describing/input_lines.h"
#include "describing/stdin_spool.h"

namespace fwdesc::describing {

namespace {

// Whether the walk's entry is one of the temporary files this process is
// writing: only a name made as they are named is looked at further.
bool isOwnTemporary(const pathEntry& entry, const std::vector<fileIdentity>& own)
{
    if (own.empty() || entry.directory == nullptr || entry.item != walkItem::file ||
        !isTemporaryOutputName(entry.name))
        return false;
    fileIdentity identity;
#ifdef _WIN32
    // The walk goes by paths there; the file number is the handle's.
    if (identifyPath(entry.path, &identity) != 0)
        return false;
#else
    fileStatus status;
    if (statEntry(entry, &status) != 0)
        return false;
    identity = {status.device, status.inode};
#endif
    return std::find(own.begin(), own.end(), identity) != own.end();
}

// The walk of collectedFiles::entries().
class collectedWalk {
public:
    collectedWalk(const collectOptions& options, const stdinSpool* spool, inputLines* list,
                  std::function<void(const std::string&)> emptyTree)
        : options_(options), spool_(spool), list_(list), walker_(options.walk), emptyTree_(std::move(emptyTree))
    {
    }
    bool next(pathEntry* entry)
    {
        for (;;) {
            if (walker_.next(entry)) {
                if (isOwnTemporary(*entry, options_.ownTemporaries))
                    continue;
                ++found_;
                return true;
            }
            noteEmptyTree();
            if (path_ < options_.paths.size()) {
                const std::string& path = options_.paths[path_++];
                if (path != "-") {
                    start(path);
                    continue;
                }
                *entry = pathEntry{};
                entry->path = "-";
                entry->error = spool_->error();
                entry->openPath = spool_->path();
                return true;
            }
            std::string listed;
            std::size_t number = 0;
            if (list_ == nullptr || !list_->next(&listed, &number))
                return false;
            // Opened, a path ends at its first NUL: the part before it
            // would be another file. (A NUL-separated list holds none.)
            if (listed.find('\0') != std::string::npos)
                throw malformedInput(pathText(list_->name()) + ":" + std::to_string(number) +
                                     ": holds a NUL (a NUL-separated list needs -0)");
            start(listed);
        }
    }

private:
    void start(const std::string& path)
    {
        walker_.start(path);
        started_ = path;
        found_ = 0;
    }

    // A path walked to its end without one entry is a tree that holds no
    // file (a path that is no directory is its own entry).
    void noteEmptyTree()
    {
        if (started_.empty())
            return;
        if (found_ == 0 && emptyTree_)
            emptyTree_(started_);
        // Cleared so that a further call after the end does not report the same path twice.
        started_.clear();
    }

    const collectOptions& options_;
    const stdinSpool* spool_;
    inputLines* list_;
    treeWalk walker_;
    std::size_t path_ = 0;
    std::function<void(const std::string&)> emptyTree_;
    std::string started_; // the path being walked, until its walk ends
    std::size_t found_ = 0;
};

} // namespace

collectedFiles::collectedFiles(const collectOptions& options) : options_(options)
{
    // Standard input can be consumed only once, so it cannot serve both uses.
    const bool stdinIsPath = std::find(options.paths.begin(), options.paths.end(), "-") != options.paths.end();
    if (stdinIsPath && options.filesFrom == "-")
        throw std::invalid_argument("standard input cannot be both a path (-) and the list");
    if (stdinIsPath)
        spool_ = std::make_shared<stdinSpool>();
    if (!options.filesFrom.empty())
        list_ = std::make_unique<inputLines>(options.filesFrom, "list", options.nullSeparated ? '\0' : '\n',
                                             maxListEntry);
}

// Defined here, where inputLines is a complete type, as the unique_ptr needs to delete it.
collectedFiles::~collectedFiles() = default;

entrySource collectedFiles::entries(std::function<void(const std::string& path)> emptyTree) const
{
    // The result is ignored because a piped list cannot go back, yet its first walk still reads
    // from where the pipe stands. Starting a walk also moves the list under any earlier one.
    if (list_ != nullptr)
        list_->rewind();
    auto state = std::make_shared<collectedWalk>(options_, spool_.get(), list_.get(), std::move(emptyTree));
    // Copies of the returned function share one walk, and so one position.
    return [state](pathEntry* entry) { return state->next(entry); };
}

bool collectedFiles::rereadable() const
{
    // The test really rewinds the list, so it must not be made in the middle of a walk.
    return list_ == nullptr || list_->rewind();
}

} // namespace fwdesc::describing
