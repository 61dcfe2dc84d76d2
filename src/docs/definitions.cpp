/*
 * Builds the Lua definitions text for editors from the API description: annotation comments plus
 * empty function stubs and tables. write_definitions first writes fixed header and rule text, the
 * global functions, and run limits computed from the engine's options. It then builds one
 * ClassInfo per API type: collect and collect_module walk every function, and the type of each
 * function's first parameter owns its getters, setters, operators and methods. TypeDoc entries
 * fill in only what those functions left empty. Classes are written in name order, then each
 * top-level module with its constants, functions and sorted submodules, and lua_type converts
 * every type text along the way.
 */
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <set>

#include "docs/docs.hpp"
#include "modules/mod.hpp"

namespace kest::docs {

namespace {

// Lua's reserved words: is_lua_name rejects them as plain names, and param_name appends '_' to a
// parameter named like one.
const std::set<std::string_view> lua_keywords = {"and",      "break",  "do",   "else", "elseif", "end",  "false", "for",
                                                 "function", "goto",   "if",   "in",   "local",  "nil",  "not",   "or",
                                                 "repeat",   "return", "then", "true", "until",  "while"};

// Annotation types the editor knows by itself: they get no class of their own.
const std::set<std::string_view> builtin_types = {"any",    "nil",   "boolean",  "number",   "integer",
                                                  "string", "table", "function", "userdata", "thread"};

// Lua's own library tables: the API's modules of these names merge into them.
const std::set<std::string_view> library_tables = {"math", "string", "table", "utf8", "os", "coroutine"};

// The API's neutral type words and their editor spellings; other names are the API's own types.
const std::map<std::string_view, std::string_view> type_words = {
    {"", "nil"}, {"unit", "nil"}, {"()", "nil"}, {"nil", "nil"}, {"void", "nil"},
    {"integer", "integer"}, {"int", "integer"}, {"i64", "integer"}, {"i32", "integer"},
    {"float", "number"}, {"f64", "number"}, {"f32", "number"}, {"number", "number"},
    {"bool", "boolean"}, {"boolean", "boolean"},
    {"text", "string"}, {"string", "string"}, {"String", "string"}, {"str", "string"},
    {"char", "string"}, {"character", "string"},
    {"any", "any"}, {"Dynamic", "any"},
    {"array", "any[]"}, {"Array", "any[]"},
    {"map", "table"}, {"Map", "table"}, {"object map", "table"}, {"table", "table"},
    {"function", "function"}, {"FnPtr", "function"}, {"callback", "function"}, {"function pointer", "function"}};

// Accepts ASCII letters, digits and '_' only, not starting with a digit; empty text fails.
// Keywords pass here, so is_lua_name adds that check, and "get$x" fails because of '$'.
bool is_identifier(std::string_view s) {
    if (s.empty() || (s[0] >= '0' && s[0] <= '9')) return false;
    return std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    });
}

bool is_lua_name(std::string_view s) { return is_identifier(s) && !lua_keywords.contains(s); }

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Converts one alternative of a union. A known word wins after trimming, and "[]" suffixes are
// peeled recursively, so "f64[][]" gives "number[][]". Dotted names such as "A.B" are kept as they
// are, and anything with other characters, like "Vec<f64>", becomes "any".
std::string lua_type_part(std::string_view t) {
    t = trim(t);
    if (auto it = type_words.find(t); it != type_words.end()) return std::string(it->second);
    // A bare "[]" recurses on empty text, which type_words maps to "nil", giving "nil[]".
    if (t.ends_with("[]")) return lua_type_part(t.substr(0, t.size() - 2)) + "[]";
    bool plain = std::all_of(t.begin(), t.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
    });
    // t is never empty here, because the empty word is found in type_words above, so t[0] always
    // exists.
    return plain && !(t[0] >= '0' && t[0] <= '9') && t[0] != '.' ? std::string(t) : "any";
}

// A parameter name the definitions can declare: Lua keywords and odd characters are made safe.
std::string param_name(const ParamDoc& p, std::size_t position) {
    // "..." is kept as it is, because it is the one non-identifier Lua accepts as a parameter.
    if (p.name == "...") return p.name;
    std::string name;
    // Each character outside [A-Za-z0-9_] becomes '_', so "my-arg" becomes "my_arg".
    for (char c : p.name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        name += ok ? c : '_';
    }
    // position is zero-based, so an unnamed first parameter becomes "arg1".
    if (name.empty()) return "arg" + std::to_string(position + 1);
    // A leading digit gets '_' in front ("2d" becomes "_2d"), and the keyword check runs after
    // that, so "end" becomes "end_".
    if (name[0] >= '0' && name[0] <= '9') name.insert(name.begin(), '_');
    if (lua_keywords.contains(name)) name += '_';
    return name;
}

// The doc comment as editor comment lines; the index marker line only orders the pages.
void append_doc(std::string& out, std::string_view doc) {
    // Each '\n'-separated line becomes one "---" line. An empty doc writes nothing, and a trailing
    // '\n' adds no empty line, because the loop stops once the view is empty.
    while (!doc.empty()) {
        std::size_t end = doc.find('\n');
        std::string_view line = doc.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // Any line that holds the marker is dropped whole, wherever it stands in the doc.
        if (line.find(index_marker) == std::string_view::npos) {
            std::string_view text = line.starts_with("///") ? line.substr(3) : line;
            out += "---";
            // Example: "///@x" becomes "--- @x" rather than the annotation "---@x".
            if (!text.empty() && text[0] != ' ') out += ' ';  // never turn a text into an annotation
            for (char c : text) out += c == '\r' ? ' ' : c;   // a lone CR would end the comment
            out += '\n';
        }
        if (end == std::string_view::npos) break;
        doc.remove_prefix(end + 1);
    }
}

// The first plain line of a doc comment, for a one-line field description.
std::string first_doc_line(std::string_view doc) {
    // Only the very first line is used, so a doc that opens with a blank line or with the marker
    // gives empty text. For example, "/// Distance east.\n/// # index:3" gives "Distance east.".
    std::string_view line = doc.substr(0, doc.find('\n'));
    if (line.find(index_marker) != std::string_view::npos) return {};
    if (line.starts_with("///")) line.remove_prefix(3);
    std::string out(trim(line));
    std::replace(out.begin(), out.end(), '\r', ' ');
    return out;
}

// A Lua string literal of any text.
std::string lua_quoted(std::string_view text) {
    // Quote and backslash are backslash-escaped, and control bytes and DEL become \x plus two
    // lowercase hex digits (newline gives \x0a). Bytes of 0x80 and above pass unchanged, so UTF-8
    // text stays readable.
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string member(const std::string& table, const std::string& name) {
    // Example: ("voxel", "east") gives voxel.east, while ("voxel", "end") or ("voxel", "get$x")
    // give the bracketed, quoted form.
    return is_lua_name(name) ? table + "." + name : table + "[" + lua_quoted(name) + "]";
}

// Accessors become class fields in collect, so write_module_body leaves them out of the module's
// functions.
bool is_accessor(std::string_view name) { return name.starts_with("get$") || name.starts_with("set$"); }

// Both "==" and "!=" map to eq, because Lua derives ~= from __eq. eq only sets
// ClassInfo::equality, and symbols missing here are ignored.
const std::map<std::string_view, std::string_view> operator_events = {{"+", "add"}, {"-", "sub"}, {"*", "mul"},
                                                                      {"/", "div"}, {"==", "eq"}, {"!=", "eq"}};

// The class a type text names, if it is one of the API's own types.
std::optional<std::string> class_of(std::string_view type) {
    // The text is converted first, so "float" becomes "number", a builtin, and names no class. A
    // union names no single class, so it gives none.
    std::string t = lua_type(type);
    if (t.find('|') != std::string::npos) return std::nullopt;
    while (t.ends_with("[]")) t.resize(t.size() - 2);
    if (builtin_types.contains(t)) return std::nullopt;
    return t;
}

// Getters and properties set readable, and setters set writable. Every path that creates a field
// sets one of the flags, and write_class reads the flags to add a read-only or write-only note.
struct Field {
    std::string type;
    std::string doc;
    bool readable = false;
    bool writable = false;
};

// The maps give lookup by name, and the order vectors keep the order in which members were first
// seen, which is the order write_class prints.
struct ClassInfo {
    std::string doc;
    std::vector<std::string> field_order;
    std::map<std::string, Field> fields;
    std::vector<std::string> method_order;
    std::map<std::string, std::vector<std::string>> methods;  // name -> one signature per overload
    std::vector<std::string> operators;
    bool equality = false;

    // Returns the existing entry on later calls, so a getter and a setter of one name share a
    // Field and its name is recorded once.
    Field& field(const std::string& name) {
        auto [it, fresh] = fields.try_emplace(name);
        if (fresh) field_order.push_back(name);
        return it->second;
    }
    // Duplicates are found by exact line text, so the same operator from a function and from a
    // TypeDoc is written once.
    void add_operator(std::string line) {
        if (std::find(operators.begin(), operators.end(), line) == operators.end())
            operators.push_back(std::move(line));
    }
};

using Classes = std::map<std::string, ClassInfo>;

// Every API type named in a union gets a class entry, even one with no members, so each type the
// annotations use is declared. For example, "VoxelLocation | unit" registers VoxelLocation, and "
// unit" maps to the builtin nil.
void mention(Classes& classes, std::string_view type) {
    std::string_view rest = type;
    while (true) {
        std::size_t bar = rest.find('|');
        if (auto cls = class_of(rest.substr(0, bar))) classes.try_emplace(*cls);
        if (bar == std::string_view::npos) break;
        rest.remove_prefix(bar + 1);
    }
}

// With method set, the first parameter is written as self. Example: east(loc: VoxelLocation) ->
// VoxelLocation gives "fun(self: VoxelLocation): VoxelLocation". A nil return type is left off.
std::string signature(const FunctionDoc& fn, bool method) {
    std::string sig = "fun(";
    for (std::size_t i = 0; i < fn.params.size(); ++i) {
        if (i > 0) sig += ", ";
        sig += i == 0 && method ? "self" : param_name(fn.params[i], i);
        sig += ": " + lua_type(fn.params[i].type);
    }
    sig += ")";
    std::string ret = lua_type(fn.return_type);
    if (ret != "nil") sig += ": " + ret;
    return sig;
}

void collect(Classes& classes, const FunctionDoc& fn) {
    for (const auto& p : fn.params) mention(classes, p.type);
    mention(classes, fn.return_type);
    // A function with no parameters has no owner type, so only its types are mentioned.
    if (fn.params.empty()) return;
    auto owner = class_of(fn.params[0].type);
    if (!owner) return;
    // The entry already exists from mention above, so this lookup only fetches it.
    ClassInfo& cls = classes[*owner];
    if (fn.name.starts_with("get$")) {
        Field& f = cls.field(fn.name.substr(4));
        f.readable = true;
        // The getter's return type is always taken, so it replaces a type that a setter registered
        // earlier. The doc keeps the first non-empty line found.
        f.type = lua_type(fn.return_type);
        if (f.doc.empty()) f.doc = first_doc_line(fn.doc);
    } else if (fn.name.starts_with("set$")) {
        Field& f = cls.field(fn.name.substr(4));
        f.writable = true;
        // The setter's value type is used only when no getter or earlier setter gave one, so the
        // getter's type wins whatever the order of registration.
        if (f.type.empty() && fn.params.size() > 1) f.type = lua_type(fn.params[1].type);
    } else if (auto op = operator_events.find(fn.name); op != operator_events.end()) {
        if (op->second == "eq") {
            cls.equality = true;
        } else if (fn.params.size() == 2) {
            cls.add_operator("---@operator " + std::string(op->second) + "(" + lua_type(fn.params[1].type) +
                             "): " + lua_type(fn.return_type));
        } else if (fn.params.size() == 1 && fn.name == "-") {
            cls.add_operator("---@operator unm: " + lua_type(fn.return_type));
        }
    } else if (is_identifier(fn.name)) {  // any function is a method of its first parameter's type
        auto [it, fresh] = cls.methods.try_emplace(fn.name);
        if (fresh) cls.method_order.push_back(fn.name);
        std::string sig = signature(fn, true);
        // Overloads with identical signatures are stored once, and the rest are joined with '|' by
        // write_class.
        if (std::find(it->second.begin(), it->second.end(), sig) == it->second.end()) it->second.push_back(sig);
    }
}

// Recurses through submodules at any depth. Constants only register their types, because a
// constant has no owner.
void collect_module(Classes& classes, const ModuleDoc& module) {
    for (const auto& fn : module.functions) collect(classes, fn);
    for (const auto& c : module.constants) mention(classes, c.type);
    for (const auto& sub : module.submodules) collect_module(classes, sub);
}

void write_function(std::string& out, const std::string& table, const FunctionDoc& fn) {
    // Parameters are named by param_name here and not renamed to self, since these are plain
    // function declarations.
    append_doc(out, fn.doc);
    std::string params;
    for (std::size_t i = 0; i < fn.params.size(); ++i) {
        std::string name = param_name(fn.params[i], i);
        out += "---@param " + name + " " + lua_type(fn.params[i].type) + "\n";
        if (i > 0) params += ", ";
        params += name;
    }
    std::string ret = lua_type(fn.return_type);
    if (ret != "nil") out += "---@return " + ret + "\n";
    // An empty table means a global function: a valid name gets a function statement, and other
    // names are assigned through _G["..."].
    if (table.empty() && is_lua_name(fn.name))
        out += "function " + fn.name + "(" + params + ") end\n";
    else if (table.empty())
        out += member("_G", fn.name) + " = function(" + params + ") end\n";
    else if (is_lua_name(fn.name))
        out += "function " + table + "." + fn.name + "(" + params + ") end\n";
    else
        out += member(table, fn.name) + " = function(" + params + ") end\n";
}

bool is_number_literal(std::string_view v) {
    // Only the character set and the presence of a digit are checked, with no parsing: "0.01" and
    // "1e5" pass, and "Up" fails.
    return !v.empty() && std::all_of(v.begin(), v.end(), [](char c) {
        return (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E';
    }) && v.find_first_of("0123456789") != std::string_view::npos;
}

using Callables = std::map<std::string, std::vector<std::string>, std::less<>>;

// own_table false keeps the module from assigning a fresh table over one of Lua's own libraries.
// callables is passed only for top-level modules, so submodules never become callable.
void write_module_body(std::string& out, const std::string& table, const ModuleDoc& module, bool own_table,
                       const Callables& callables) {
    if (own_table) {
        // A module named like a function is a callable table: `voxel(...)` calls the function.
        if (auto it = callables.find(table); it != callables.end()) {
            // Any function in any module whose name equals this module's name makes the table a
            // class with one @overload per distinct signature, so calling the table type-checks.
            out += "---@class " + table + "_module\n";
            for (const auto& sig : it->second) out += "---@overload " + sig + "\n";
        }
        out += table + " = {}\n";
    }
    for (const auto& c : module.constants) {
        std::string type = lua_type(c.type);
        out += "---@type " + type + "\n" + member(table, c.name) + " = ";
        // Example: an integer constant "100" is written as its value, while "Up" is written as nil
        // followed by a comment holding the text.
        if ((type == "integer" || type == "number") && is_number_literal(c.value))
            out += c.value + "\n";
        else
            out += "nil -- " + first_doc_line(c.value) + "\n";
    }
    for (const auto& fn : module.functions) {
        // Accessors and operators already appear as class fields and @operator lines, and "anon$"
        // functions are never declared.
        if (is_accessor(fn.name) || operator_events.contains(fn.name) || fn.name.starts_with("anon$")) continue;
        out += '\n';
        write_function(out, table, fn);
    }
    std::vector<const ModuleDoc*> subs;
    for (const auto& sub : module.submodules) subs.push_back(&sub);
    // Submodules sort by name, with stable_sort keeping equal names in registration order. Each
    // one then gets its own table under the parent, e.g. "math.vec2_f64".
    std::stable_sort(subs.begin(), subs.end(),
                     [](const ModuleDoc* a, const ModuleDoc* b) { return a->name < b->name; });
    for (const ModuleDoc* sub : subs) {
        out += '\n';
        write_module_body(out, member(table, sub->name), *sub, true, {});
    }
}

void write_class(std::string& out, const std::string& name, const ClassInfo& cls) {
    out += '\n';
    append_doc(out, cls.doc);
    if (cls.equality) out += "--- Values of this type compare with `==` and `~=`.\n";
    out += "---@class " + name + "\n";
    for (const auto& field_name : cls.field_order) {
        // A field name that is not an identifier cannot be written as an @field, so it is skipped.
        if (!is_identifier(field_name)) continue;
        const Field& f = cls.fields.at(field_name);
        out += "---@field " + field_name + " " + (f.type.empty() ? "any" : f.type);
        std::string note = f.doc;
        // A field that is both readable and writable gets no note.
        if (!f.writable)
            note += note.empty() ? "(read-only)" : " (read-only)";
        else if (!f.readable)
            note += note.empty() ? "(write-only)" : " (write-only)";
        // Newlines and CRs are flattened so the @field annotation stays on one line.
        std::replace(note.begin(), note.end(), '\n', ' ');
        std::replace(note.begin(), note.end(), '\r', ' ');
        if (!note.empty()) out += " " + note;
        out += '\n';
    }
    for (const auto& method : cls.method_order) {
        out += "---@field " + method + " ";
        const auto& sigs = cls.methods.at(method);
        // All overloads share one @field as a union of fun types, e.g. "fun(self: X): X|fun(self:
        // X, n: integer): X".
        for (std::size_t i = 0; i < sigs.size(); ++i) out += (i ? "|" : "") + sigs[i];
        out += '\n';
    }
    for (const auto& op : cls.operators) out += op + '\n';
}

}  // namespace

// Splits on '|', converts each part, and drops repeats while keeping first order. Example: "int |
// i64 | unit" gives "integer|nil". An "any" part absorbs the union, so "float | Dynamic" gives
// "any", and empty text gives "nil".
std::string lua_type(std::string_view type) {
    std::vector<std::string> parts;
    while (true) {
        std::size_t bar = type.find('|');
        std::string part = lua_type_part(type.substr(0, bar));
        if (std::find(parts.begin(), parts.end(), part) == parts.end()) parts.push_back(std::move(part));
        if (bar == std::string_view::npos) break;
        type.remove_prefix(bar + 1);
    }
    if (std::find(parts.begin(), parts.end(), "any") != parts.end()) return "any";
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? "|" : "") + parts[i];
    return out;
}

namespace {

// "1 unit per 16 bytes" for a price of 1/16 unit per byte, "2 units per byte" for 2.
std::string per(double price, const char* what) {
    char text[96];
    // At 1 or above the price is shown per item, with "s" added past exactly 1. Below 1 the
    // inverse is shown, and what is made plural by appending 's' ("table slot" becomes "table
    // slots").
    if (price >= 1.0) std::snprintf(text, sizeof text, "%g unit%s per %s", price, price == 1.0 ? "" : "s", what);
    else std::snprintf(text, sizeof text, "1 unit per %g %ss", 1.0 / price, what);
    return text;
}

// The run limits as mod authors meet them, with the game's default numbers.
std::string run_limits_text() {
    using modules::EngineOptions;
    auto limits = [](const EngineOptions& o) {
        // memory_limit is shifted right by 20 to whole MiB, which truncates, and time_limit's
        // count is printed as milliseconds.
        return std::to_string(o.instruction_budget) + " instructions, " + std::to_string(o.time_limit.count()) +
               " ms and " + std::to_string(o.memory_limit >> 20) + " MiB";
    };
    // The budget's count is divided by 1000 and printed with %g followed by "ms".
    const auto tick_budget = static_cast<double>(modules::kDefaultTickScriptBudget.count()) / 1000.0;
    char tick[32];
    std::snprintf(tick, sizeof tick, "%g ms", tick_budget);
    const modules::SandboxPrices p = modules::sandbox_prices();
    const EngineOptions handler = EngineOptions::for_handlers();
    // A handler's affordable sort: n * log2(n) comparisons within half its budget.
    std::size_t sortable = 1;
    // Doubles n while 2n * log2(2n) comparisons cost under half the budget, leaving the largest
    // such power of two. Example: cost 1, budget 1000: 64 * 6 = 384 < 500, but 128 * 7 = 896
    // fails, so 64.
    while (static_cast<double>(sortable * 2) * std::log2(static_cast<double>(sortable * 2)) * p.sort_compare <
           static_cast<double>(handler.instruction_budget) / 2)
        sortable *= 2;
    // The numbers are read from the engine's option and price functions at each call, so the text
    // follows those values rather than fixed ones.
    return "\n-- Run limits. Every run of a script (a handler call with everything it causes, a mod's\n"
           "-- set-up, a chat command) has an instruction budget, a time limit and a memory cap, and\n"
           "-- calls nest at most " +
           std::to_string(modules::sandbox_call_depth()) +
           " deep. Whichever limit is reached first stops the run. A run that\n"
           "-- reaches a limit is stopped for good: pcall, xpcall, coroutines and load cannot catch the\n"
           "-- stop, and no script code of that run executes after it (no __close handler, message\n"
           "-- handler or coroutine, whatever calls it). A stopped handler is reported like any failing\n"
           "-- one and its event counts as ACCEPT.\n"
           "--   Event handlers: " + limits(handler) + " per run. All handler\n"
           "--   runs of one world tick (a tick lasts 10 ms) share " + tick + " of script time; once a tick\n"
           "--   has spent it, its remaining handler runs are skipped (one line says how many) and the\n"
           "--   next tick starts with those. Keep handlers short and spread long work over ticks.\n"
           "--   Time is what the script's thread really ran: a busy machine that runs other programs\n"
           "--   meanwhile costs a run no time.\n"
           "--   Mod set-up: " + limits(EngineOptions::for_setup()) + ".\n"
           "--   Chat commands: " + limits(EngineOptions::for_command()) + ".\n"
           "--   These are the defaults; the game's settings may change them.\n"
           "-- What work costs. The budget counts units of about one Lua instruction each; library\n"
           "-- functions and API calls are charged for the work they do in C as well:\n"
           "--   text functions (upper, lower, reverse, format, pack, utf8.len, ...): " + per(p.text_byte, "byte") + ";\n"
           "--   copying or comparing text (sub, rep, concatenation, plain find): " + per(p.copied_byte, "byte") + ";\n"
           "--   import: " + per(p.compiled_byte, "byte") + " of source; load: what compiling its text costs,\n"
           "--   judged from its tokens without compiling it (about 1 unit per byte of comment, 3 of a\n"
           "--   string, 9 to 18 of code, more for names looked up through many nested functions or long\n"
           "--   and/or chains); compiling stops as soon as the run's time is up, and load gives nil and a\n"
           "--   message for a text that costs more than the run has left of its units or of its time;\n"
           "--   pattern matching (find, match, gmatch, gsub): " + per(p.pattern_step, "step") + ", and a [...]\n"
           "--   class " + per(p.class_byte, "byte") + " of the class each time it is tried;\n"
           "--   ordering two texts with <, <= or table.sort: " + per(p.string_order, "part") + " between NUL\n"
           "--   bytes plus the bytes compared; table.sort " + per(p.sort_compare, "comparison") + " (about\n"
           "--   n * log2(n) of them);\n"
           "--   next and pairs: " + per(p.slot_walked, "table slot") + " looked at. A loop through a table\n"
           "--   pays for each slot once; next(t) from the start of a big table whose entries were\n"
           "--   removed pays for all its slots at every call;\n"
           "--   API calls that copy what they are given (send_message and other messages, arrays of\n"
           "--   more than " + std::to_string(p.free_array) + " elements, texts over " + std::to_string(p.free_text) +
           " bytes): " + per(p.copied_value, "value") + " and the bytes as\n"
           "--   copied text.\n"
           "--   Memory costs time as well: filling fresh memory takes about 4 ms of CPU per MiB, so a\n"
           "--   handler can afford about 1 MiB of new tables and texts per run, not tens of MiB.\n"
           "--   For scale, within one handler run: sorting about " + std::to_string(sortable) +
           " numbers takes half\n"
           "--   the budget; a message of 10000 values costs " +
           std::to_string(static_cast<long long>(10000 * p.copied_value)) + " units to send.\n"
           "--   Also bounded: string.rep results (16 MiB), table.move ranges (2^24 elements), and the\n"
           "--   values one call of table.unpack, string.byte, utf8.codepoint or string.unpack returns\n"
           "--   (" + std::to_string(modules::sandbox_max_results()) + ").\n";
}

}  // namespace

std::string write_definitions(const ApiDocs& api) {
    std::string out;
    // Header: the editor reads this file as declarations only.
    out += "---@meta\n\n";
    out +=
        "-- Kestrunia script API. Generated at every start of the game; edits are lost.\n"
        "-- Every function is callable by its plain name (`east(loc)`) and through its module\n"
        "-- table (`voxel.east(loc)`). Constants are reached through their module only\n"
        "-- (`event.CANCEL`, `world.TICK_RATE`).\n"
        "--\n"
        "-- Event handlers of voxel and entity scripts: the game lists a script's handlers without\n"
        "-- running it, by finding the global functions its top level defines as `function on_x(...)`\n"
        "-- or `on_x = function(...)`, for example `function on_tick(voxel, location, game_state)`.\n"
        "-- A local function, a name the top level declared local, or a definition nested in another\n"
        "-- block is not found. A handler must take exactly the parameters its event passes.\n"
        "-- Every handler call runs the script's top-level statements again, in a fresh environment,\n"
        "-- and then the handler with the argument values made for that call: nothing one call\n"
        "-- leaves in its environment is there for the next, and the handler's functions and the\n"
        "-- entity and game-state objects it receives are new at every call (a table keyed by an\n"
        "-- entity object never finds the entity again on a later tick: key it by `entity.id`, or\n"
        "-- keep state in metadata). Keep the top level to definitions and cheap set-up: it runs as\n"
        "-- often as the handlers do.\n"
        "-- On a host, the entity of a player who is not connected gets no Tick events until the\n"
        "-- player is back; it stays in the world and its saves, and other events still reach it.\n";

    // Operators.
    out +=
        "\n-- Operators: the API's operator functions are metamethods of their types:\n"
        "-- `+` __add, `-` __sub, `*` __mul, `/` __div, `==` __eq. The API's `!=` is written `~=`.\n"
        "-- Getters and setters (`get$x`, `set$x`) are the properties of their types (`loc.x`).\n";

    // Built-in functions.
    out += "\n-- Built-in functions\n";
    // Globals are written with an empty table name, so each one becomes a plain global function or
    // a _G entry.
    for (const auto& fn : api.globals) {
        out += '\n';
        write_function(out, "", fn);
    }

    // Global namespace: the standard library.
    out +=
        "\n-- Standard library: Lua 5.4's base functions, string, table, math, utf8 and coroutine, with\n"
        "-- os.clock, os.time, os.date and os.difftime. Not available to scripts: io, package, the\n"
        "-- debug library, dofile, loadfile, string.dump and binary chunks; collectgarbage only\n"
        "-- counts.\n";
    out += run_limits_text();

    // The API's own types.
    Classes classes;
    // Functions are collected before TypeDocs, so getter-derived types and docs take precedence,
    // and TypeDoc entries only fill what is still empty.
    for (const auto& fn : api.globals) collect(classes, fn);
    for (const auto& module : api.modules) collect_module(classes, module);
    for (const auto& type : api.types) {
        // A type listed only in api.types still gets a class, and its name is used without
        // lua_type.
        ClassInfo& cls = classes[type.name];
        if (cls.doc.empty()) cls.doc = type.doc;
        for (const auto& p : type.properties) {
            Field& f = cls.field(p.name);
            f.readable = true;
            // A property is always readable, and writable stays true once any setter or property
            // grants it.
            f.writable = f.writable || p.writable;
            if (f.type.empty()) f.type = lua_type(p.type);
            if (f.doc.empty()) f.doc = p.doc;
        }
        for (const auto& op : type.operators) {
            auto event = operator_events.find(op.symbol);
            if (event == operator_events.end()) continue;
            if (event->second == "eq")
                cls.equality = true;
            else
                cls.add_operator("---@operator " + std::string(event->second) + "(" + lua_type(op.operand_type) +
                                 "): " + lua_type(op.result_type));
        }
    }
    out += "\n-- Types\n";
    // Classes is an ordered map, so the Types section comes out in name order.
    for (const auto& [name, cls] : classes) {
        // Names that are not plain Lua names are written only when they hold a dot.
        if (!is_lua_name(name) && name.find('.') == std::string::npos) continue;
        write_class(out, name, cls);
    }

    // The static modules, by name.
    std::vector<const ModuleDoc*> modules;
    for (const auto& m : api.modules) modules.push_back(&m);
    // Stable sort, so modules with equal names keep registration order.
    std::stable_sort(modules.begin(), modules.end(),
                     [](const ModuleDoc* a, const ModuleDoc* b) { return a->name < b->name; });
    // Collects distinct signatures, without self, of every Lua-named function in all modules and
    // submodules, so write_module_body can make a module named like one of them callable. Globals
    // are not included.
    Callables callables;
    auto add_callable = [&](const FunctionDoc& fn) {
        if (!is_lua_name(fn.name)) return;
        auto& sigs = callables[fn.name];
        std::string sig = signature(fn, false);
        if (std::find(sigs.begin(), sigs.end(), sig) == sigs.end()) sigs.push_back(std::move(sig));
    };
    // A std::function is needed because the lambda calls itself for nested submodules.
    std::function<void(const ModuleDoc&)> add_module = [&](const ModuleDoc& m) {
        for (const auto& fn : m.functions) add_callable(fn);
        for (const auto& sub : m.submodules) add_module(sub);
    };
    for (const auto& m : api.modules) add_module(m);
    for (const ModuleDoc* module : modules) {
        // A module whose name cannot be a Lua global is not written at all.
        if (!is_lua_name(module->name)) continue;
        out += "\n-- module " + module->name + " {\n";
        // Library tables such as math are not reassigned, so the API's functions add to Lua's own
        // declarations instead of replacing them.
        write_module_body(out, module->name, *module, !library_tables.contains(module->name), callables);
        out += "\n-- }\n";
    }

    out += "\n-- Scope variables: none\n";
    return out;
}

}  // namespace kest::docs
