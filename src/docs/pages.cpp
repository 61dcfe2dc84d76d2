/*
 * Renders the DocNode tree as one static HTML page per node. An item's doc text is split into
 * sections at heading lines outside code fences, and format_comments cleans each body by removing
 * marker lines, comment prefixes and hidden example lines. render_page emits each body line as its
 * own escaped paragraph, and print_docs writes the pages depth-first into folders taken from each
 * node's namespace path.
 */
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "docs/docs.hpp"

namespace kest::docs {

namespace {

// Lines of a text: cut at '\n', a '\r' before it dropped, no empty line after a final '\n'.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// Builds a new string from the text between matches. Searching resumes after each match, so
// overlapping occurrences are removed once. `what` must be non-empty: an empty pattern matches at
// the same position without advancing.
void remove_all(std::string& text, std::string_view what) {
    std::string out;
    out.reserve(text.size());
    std::size_t from = 0;
    for (std::size_t at; (at = text.find(what, from)) != std::string::npos; from = at + what.size())
        out.append(text, from, at - from);
    out.append(text, from);
    text = std::move(out);
}

bool contains(std::string_view text, std::string_view what) { return text.find(what) != std::string_view::npos; }

// The separator goes only between parts, and an empty range gives an empty string.
template <class Range>
std::string join(const Range& parts, char sep) {
    std::string out;
    bool first = true;
    for (const auto& p : parts) {
        if (!first) out += sep;
        out += p;
        first = false;
    }
    return out;
}

// Style sheets of the pages: a plain class-less sheet and the Raleway web font.
constexpr std::string_view page_links =
    "<link rel=\"stylesheet\" type=\"text/css\" href=\"https://cdn.simplecss.org/simple.min.css\">"
    "<link rel=\"preconnect\" href=\"https://fonts.googleapis.com\">"
    "<link rel=\"preconnect\" href=\"https://fonts.gstatic.com\" crossorigin>"
    "<link rel=\"stylesheet\" "
    "href=\"https://fonts.googleapis.com/css2?family=Raleway:wght@400;600;800&amp;display=swap\">";

}  // namespace

// Replaces the four characters that can end text or a double-quoted attribute. Single quotes pass
// through unchanged.
std::string escape_html(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// Removes the prefixes anywhere in the text, not only at line starts. "/// " is tried before
// "///", so "/// Writes x." becomes "Writes x." and a bare "///" line becomes empty.
std::string format_comments(const std::vector<std::string>& lines) {
    std::vector<std::string> cleaned;
    cleaned.reserve(lines.size());
    for (const auto& line : lines) {
        std::vector<std::string_view> kept;
        for (auto part : split_lines(line))
            if (!contains(part, index_marker)) kept.push_back(part);
        cleaned.push_back(join(kept, '\n'));
    }
    std::string text = join(cleaned, '\n');
    for (std::string_view prefix : {"/// ", "///", "/**", "**/"}) remove_all(text, prefix);

    std::vector<std::string_view> out;
    bool code = false;
    for (auto line : split_lines(text)) {
        // A fence line flips code mode and is itself kept. Inside code, lines starting with "# "
        // are left out.
        if (line.size() >= 3 && line.starts_with("```")) {
            code = !code;
        } else if (code && line.size() >= 2 && line.starts_with("# ")) {
            continue;  // hidden line of a code example
        }
        out.push_back(line);
    }
    return join(out, '\n');
}

// Lines before the first heading form a section named "Description", which is pushed even when
// empty because the first heading flushes it. A heading is any line containing "# " outside a
// fence and without the marker, and its name is the text after the first "# ": "## Examples"
// yields "Examples".
std::vector<Section> Section::extract_sections(std::string_view text) {
    std::vector<Section> sections;
    std::string name = "Description";
    std::vector<std::string> lines;
    bool code = false;
    for (auto line : split_lines(text)) {
        // The fence toggle runs before the heading test, so an opening fence line is never taken
        // as a heading.
        if (contains(line, "```")) code = !code;
        std::size_t heading = line.find("# ");
        if (heading != std::string_view::npos && !contains(line, index_marker) && !code) {
            sections.push_back({name, format_comments(lines)});
            name = std::string(line.substr(heading + 2));
            lines.clear();
        } else {
            lines.emplace_back(line);
        }
    }
    // A final section is kept only if it has lines, so a heading on the last line gives no
    // section.
    if (!lines.empty()) sections.push_back({name, format_comments(lines)});
    return sections;
}

// The page holds the title, the node's name and its namespace line, then for each item an h2 "fn
// name" with its sections as h3 headings and body paragraphs.
std::string render_page(const DocNode& node) {
    std::string page;
    page += "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>";
    page += escape_html(node.name + " - Kestrunia");
    page += "</title>";
    page += page_links;
    page += "</head><body class=\"contain\"><h1>";
    page += escape_html(node.name);
    page += "</h1><p>";
    page += escape_html(node.ns);
    page += "</p><hr>";
    for (const auto& item : node.items) {
        page += "<section><h2>";
        page += escape_html("fn " + item.name);
        page += "</h2>";
        for (const auto& section : Section::extract_sections(item.doc)) {
            page += "<h3>";
            page += escape_html(section.name);
            page += "</h3>";
            std::string_view body = section.body;
            while (true) {  // an empty body is one empty paragraph
                std::size_t end = body.find('\n');
                page += "<p>";
                // Each line is escaped on its own, so body text can never add markup.
                page += escape_html(body.substr(0, end));
                page += "</p>";
                if (end == std::string_view::npos) break;
                body.remove_prefix(end + 1);
            }
        }
        page += "</section><hr>";
    }
    page += "</body></html>";
    return page;
}

namespace {

// Works like write_file, but prefixes the path to the message.
std::optional<std::string> write_page(const std::filesystem::path& path, const std::string& text) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) return path.string() + ": " + std::generic_category().message(errno);
    bool ok = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    int write_errno = errno;
    if (std::fclose(file) != 0 && ok) {
        ok = false;
        write_errno = errno;
    }
    if (!ok) return path.string() + ": " + std::generic_category().message(write_errno);
    return std::nullopt;
}

}  // namespace

// Example: ns "global/math" puts math.html in docs_dir/global, and the root "global" puts
// global.html in docs_dir itself.
std::optional<std::string> print_docs(const std::filesystem::path& docs_dir, const DocNode& node) {
    // The page lives in the folder named by the namespace without its last part.
    std::filesystem::path folder = docs_dir;
    std::string_view ns = node.ns;
    std::size_t slash = ns.rfind('/');
    if (slash != std::string_view::npos) folder /= std::filesystem::path(std::string(ns.substr(0, slash)));

    std::error_code ec;
    // One level is enough because parents are written before their children, so each folder's
    // parent already exists when it is made.
    if (!std::filesystem::is_directory(folder, ec)) {
        std::filesystem::create_directory(folder, ec);  // one level, mode 0777 less the umask
        if (ec) return folder.string() + ": " + ec.message();
    }
    if (auto error = write_page(folder / (node.name + ".html"), render_page(node))) return error;
    // Depth-first: the first failing page stops the rest of the tree.
    for (const auto& child : node.children)
        if (auto error = print_docs(docs_dir, child)) return error;
    return std::nullopt;
}

}  // namespace kest::docs
