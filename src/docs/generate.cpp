/*
 * Rebuilds the docs folder from scratch. clear_docs_folder removes earlier output only when the
 * folder is empty or carries the marker file. generate_docs then creates the folder and writes the
 * marker, the api.lua definitions and the HTML page tree, reporting progress on the given stream.
 * Each step returns an error message or nothing, and the first message stops the sequence;
 * run_startup prints the startup lines and turns a message into exit status 1.
 */
#include <cerrno>
#include <cstdio>
#include <ostream>
#include <system_error>

#include "docs/docs.hpp"

namespace kest::docs {

namespace fs = std::filesystem;

namespace {

// errno is saved right after fwrite, before fclose can overwrite it. A close failure is reported
// only when the write succeeded, so the first error is the one returned.
std::optional<std::string> write_file(const fs::path& path, std::string_view text) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) return std::generic_category().message(errno);
    bool ok = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    int error = errno;
    if (std::fclose(file) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (!ok) return std::generic_category().message(error);
    return std::nullopt;
}

}  // namespace

std::optional<std::string> clear_docs_folder(const fs::path& docs_dir) {
    std::error_code ec;
    // symlink_status does not follow links, so a link with the folder's name is reported instead
    // of its target being cleared.
    fs::file_status status = fs::symlink_status(docs_dir, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return docs_dir.string() + ": " + ec.message();
    if (!fs::exists(status)) return std::nullopt;
    if (fs::is_symlink(status)) return docs_dir.string() + " is a link, not a folder the game made; it was left alone";
    if (!fs::is_directory(status))
        return docs_dir.string() + " is a file, not a folder the game made; it was left alone";

    // Only a folder the game made (it carries the marker) or an empty one may go: a user's own
    // folder of that name is never wiped.
    bool empty = fs::is_empty(docs_dir, ec);
    if (ec) return docs_dir.string() + ": " + ec.message();
    // Errors from this lookup are not checked: a failed lookup gives a status that is not a
    // regular file, which refuses a non-empty folder.
    fs::file_status marker = fs::symlink_status(docs_dir / marker_file_name, ec);
    if (!empty && !fs::is_regular_file(marker))
        return docs_dir.string() + " holds files the game did not generate (it has no " +
               std::string(marker_file_name) + "); move them away or delete the folder";
    fs::remove_all(docs_dir, ec);  // a failed delete shows when the folder is created again
    return std::nullopt;
}

// The marker is written before any other file, so a later run recognises even a partly filled
// folder as generated and may clear it.
std::optional<std::string> generate_docs(const fs::path& docs_dir, const ApiDocs& api, std::ostream& out) {
    const std::string dir = docs_dir.string();
    const std::string create_failed = "Should be able to create folder `" + dir + "`.";
    out << "Clearing `" << dir << "`\n" << std::flush;
    if (auto refused = clear_docs_folder(docs_dir)) return create_failed + " " + *refused;

    std::error_code ec;
    // A false result with no error code means the path still exists, for example after a failed
    // remove_all; the file_exists message is reported then.
    if (!fs::create_directory(docs_dir, ec))  // one level, mode 0777 less the umask
        return create_failed + " " + (ec ? ec.message() : std::make_error_code(std::errc::file_exists).message());

    const fs::path marker = docs_dir / marker_file_name;
    if (auto error = write_file(marker, marker_file_text))
        return "Should be able to write `" + marker.string() + "`. " + *error;

    out << "Creating definitions...\n" << std::flush;
    const fs::path definitions = docs_dir / "api.lua";
    if (auto error = write_file(definitions, write_definitions(api))) return definitions.string() + ": " + *error;
    out << "API definition generated to " << definitions.string() << "\n" << std::flush;

    // Extraction runs only after api.lua is written, so a name error still leaves the definitions
    // file in place.
    auto tree = extract_docs(api);
    if (auto* error = std::get_if<std::string>(&tree)) return "failed to generate documentation: " + *error;
    if (auto error = print_docs(docs_dir, std::get<DocNode>(tree))) return *error;
    out << "Documentation generated to `" << dir << "`\n" << std::flush;
    return std::nullopt;
}

}  // namespace kest::docs

namespace kest {

// Returns 0 on success; on failure it writes the message to err and returns 1.
int run_startup(const std::filesystem::path& docs_dir, const docs::ApiDocs& api, std::ostream& out, std::ostream& err) {
    out << "Init...\n"
        << "Console.\n"
        << std::flush;
    if (auto error = docs::generate_docs(docs_dir, api, out)) {
        err << *error << "\n" << std::flush;
        return 1;
    }
    // The caller then hands the main thread to the application.
    return 0;
}

}  // namespace kest
