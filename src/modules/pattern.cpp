// string.find, string.match, string.gmatch and string.gsub with Lua's pattern semantics, metered:
// every step of matching (each attempt, each repetition tried, each byte that a balance, a
// back-reference or a plain search looks at) is charged to the run as it happens. Backtracking can
// make one call of the library's own matcher run for minutes with no hook firing; here the budget
// and the deadline stop it like any loop, and no pattern needs to be refused up front.
//
// The matcher follows the reference implementation of Lua 5.4's string library (MIT licence,
// Copyright (C) 1994-2022 Lua.org, PUC-Rio), with the step counter added.
#include <cctype>
#include <cstring>

#include "modules/sandbox.hpp"

namespace kest::modules::sandbox {

namespace {

// Capture slots per match; opening a thirty-third capture raises "too many captures" in
// start_capture.
constexpr int kMaxCaptures = 32;
// Nesting budget for match: each call takes one from matchdepth and gives it back when it returns,
// so 200 nested calls (through captures, ?, *, + and -) raise "pattern too complex" before the C
// stack grows further.
constexpr int kMaxMatchDepth = 200;
// Capture length sentinels: -1 marks a capture opened but not yet closed, -2 a position capture
// "()", which yields its 1-based position instead of text.
constexpr int kCapUnfinished = -1;
constexpr int kCapPosition = -2;
constexpr char kEsc = '%';
// A pattern containing none of these bytes is searched for as plain text by find.
constexpr const char* kSpecials = "^$*+?.([%-";
constexpr std::int64_t kChargeEvery = 2048;  // steps between two charges (each reads the clock)
constexpr std::int64_t kBytesPerStep = 8;     // bytes compared or scanned per step

// Bytes above 127 become 128..255 instead of negative values, so comparisons with ranges and the
// ctype calls see the byte itself.
unsigned char uc(char c) { return static_cast<unsigned char>(c); }

// State of one library call: subject bounds, pattern end, the capture stack and the steps not yet
// charged; steps carry over between retries at different start positions until flush.
struct MatchState {
    const char* src_init;
    const char* src_end;
    const char* p_end;
    lua_State* L;
    int matchdepth;
    // Number of capture slots in use, open or closed, in the order their '(' appeared.
    int level;
    std::int64_t steps;
    struct {
        const char* init;
        // Byte length once closed, otherwise one of the two sentinels.
        std::ptrdiff_t len;
    } capture[kMaxCaptures];

    // Charges in batches: 2047 single steps cost nothing yet, and the 2048th charges all 2048 at
    // once, so the clock is read once per batch.
    void step(std::int64_t n = 1) {
        steps += n;
        if (steps >= kChargeEvery) flush();
    }
    // Also called at the end of each library call so a remainder below kChargeEvery is charged
    // too; with no pending steps nothing is charged.
    void flush() {
        const auto n = steps;
        steps = 0;
        if (n > 0) charge(L, static_cast<double>(n) * kPatternStepPrice);
    }
};

// Declared ahead because the expansion and capture helpers recurse back into it.
const char* match(MatchState* ms, const char* s, const char* p);

// l arrives as the digit character, so '1' maps to slot 0; a slot not yet opened or still open (a
// "%1" inside its own parentheses) is an error, reported with the 1-based number.
int check_capture(MatchState* ms, int l) {
    l -= '1';
    if (l < 0 || l >= ms->level || ms->capture[l].len == kCapUnfinished)
        return luaL_error(ms->L, "invalid capture index %%%d", l + 1);
    return l;
}

// Searches from the last slot down, so ')' closes the most recent still-open '('; a ')' with none
// open is an error.
int capture_to_close(MatchState* ms) {
    for (int level = ms->level - 1; level >= 0; level--)
        if (ms->capture[level].len == kCapUnfinished) return level;
    return luaL_error(ms->L, "invalid pattern capture");
}

// Returns the position just past one class: two bytes for "%x", past the closing ']' for a set,
// one byte otherwise; a set is also charged one step per eight bytes of its length.
const char* class_end(MatchState* ms, const char* p) {
    const char* const start = p;
    switch (*p++) {
        case kEsc:
            if (p == ms->p_end) luaL_error(ms->L, "malformed pattern (ends with '%%')");
            return p + 1;
        case '[':
            // The do-while steps past one byte before testing for ']', so a ']' right after '[' or
            // "[^" is a member, not the end.
            if (*p == '^') p++;
            do {  // look for a ']'
                if (p == ms->p_end) luaL_error(ms->L, "malformed pattern (missing ']')");
                if (*(p++) == kEsc && p < ms->p_end) p++;  // skip escapes (e.g. '%]')
            } while (*p != ']');
            ms->step((p - start) / kBytesPerStep);
            return p + 1;
        default: return p;
    }
}

// A lower-case class letter tests the class and its upper-case form the complement ("%D" is any
// non-digit); any other byte after '%' matches only itself, so "%." matches '.'.
bool match_class(int c, int cl) {
    bool res;
    switch (std::tolower(cl)) {
        case 'a': res = std::isalpha(c); break;
        case 'c': res = std::iscntrl(c); break;
        case 'd': res = std::isdigit(c); break;
        case 'g': res = std::isgraph(c); break;
        case 'l': res = std::islower(c); break;
        case 'p': res = std::ispunct(c); break;
        case 's': res = std::isspace(c); break;
        case 'u': res = std::isupper(c); break;
        case 'w': res = std::isalnum(c); break;
        case 'x': res = std::isxdigit(c); break;
        default: return cl == c;
    }
    if (std::isupper(cl)) res = !res;
    return res;
}

// A class is tried item by item, so each try costs its length.
bool match_bracket_class(MatchState* ms, int c, const char* p, const char* ec) {
    // Each byte tested against a set costs one step plus one per kPatternClassBytesPerStep bytes
    // of the set.
    ms->step(1 + (ec - p) / kPatternClassBytesPerStep);
    bool sig = true;
    // p is on the '['; after an optional '^' the loop's pre-increment moves onto the first member.
    if (*(p + 1) == '^') {
        sig = false;
        p++;  // skip the '^'
    }
    while (++p < ec) {
        if (*p == kEsc) {
            p++;
            if (match_class(c, uc(*p))) return sig;
        } else if (*(p + 1) == '-' && (p + 2 < ec)) {
            p += 2;
            if (uc(*(p - 2)) <= c && c <= uc(*p)) return sig;
        } else if (uc(*p) == c) {
            return sig;
        }
    }
    // Reached when no member matched: false for a plain set, true for a negated one.
    return !sig;
}

// Past the end of the subject nothing matches, which is what stops the repetition loops; ep - 1 is
// a set's closing ']'.
bool single_match(MatchState* ms, const char* s, const char* p, const char* ep) {
    if (s >= ms->src_end) return false;
    const int c = uc(*s);
    switch (*p) {
        case '.': return true;
        case kEsc: return match_class(c, uc(*(p + 1)));
        case '[': return match_bracket_class(ms, c, p, ep - 1);
        default: return uc(*p) == c;
    }
}

// For "%bxy" p points at x: x raises the depth, y lowers it, and the match ends just past the y
// that brings it to zero, so "%b()" on "(a(b))c" ends at 'c'. A subject that ends first fails. The
// scan is charged kChargeEvery steps each time it passes another 16384 bytes, one step per eight
// bytes.
const char* match_balance(MatchState* ms, const char* s, const char* p) {
    if (p >= ms->p_end - 1) luaL_error(ms->L, "malformed pattern (missing arguments to '%%b')");
    if (s >= ms->src_end || *s != *p) return nullptr;
    const char b = *p, e = *(p + 1);
    int cont = 1;
    const char* start = s;
    while (++s < ms->src_end) {
        if ((s - start) % (kChargeEvery * kBytesPerStep) == 0) ms->step(kChargeEvery);
        if (*s == e) {
            if (--cont == 0) return s + 1;
        } else if (*s == b) {
            cont++;
        }
    }
    return nullptr;  // string ends out of balance
}

// Greedy repetition: counts the longest run of matching bytes, charging each, then tries the rest
// of the pattern after that run, backing off one byte at a time down to zero; "a*ab" on "aaab"
// fails with three 'a's and succeeds with two.
const char* max_expand(MatchState* ms, const char* s, const char* p, const char* ep) {
    std::ptrdiff_t i = 0;  // counts maximum expand for item
    while (single_match(ms, s + i, p, ep)) {
        i++;
        ms->step();
    }
    // keeps trying to match with the maximum repetitions
    while (i >= 0) {
        if (const char* res = match(ms, s + i, ep + 1)) return res;
        i--;
    }
    return nullptr;
}

// Lazy repetition: tries the rest of the pattern first and consumes one more byte only when that
// fails and the item matches the next byte.
const char* min_expand(MatchState* ms, const char* s, const char* p, const char* ep) {
    for (;;) {
        if (const char* res = match(ms, s, ep + 1)) return res;
        if (!single_match(ms, s, p, ep)) return nullptr;
        s++;  // try with one more repetition
    }
}

// A failed rest of the pattern gives the slot back, so the next attempt reuses it.
const char* start_capture(MatchState* ms, const char* s, const char* p, int what) {
    const int level = ms->level;
    if (level >= kMaxCaptures) luaL_error(ms->L, "too many captures");
    ms->capture[level].init = s;
    ms->capture[level].len = what;
    ms->level = level + 1;
    const char* res = match(ms, s, p);
    if (!res) ms->level--;  // undo capture
    return res;
}

// On failure the capture is reopened, so an outer backtrack can close it at another position.
const char* end_capture(MatchState* ms, const char* s, const char* p) {
    const int l = capture_to_close(ms);
    ms->capture[l].len = s - ms->capture[l].init;  // close capture
    const char* res = match(ms, s, p);
    if (!res) ms->capture[l].len = kCapUnfinished;  // undo capture
    return res;
}

// Back-reference: the captured bytes must appear again at s; charged one step plus one per eight
// bytes of the capture.
const char* match_capture(MatchState* ms, const char* s, int l) {
    l = check_capture(ms, l);
    const auto len = static_cast<std::size_t>(ms->capture[l].len);
    ms->step(1 + static_cast<std::int64_t>(len) / kBytesPerStep);
    if (static_cast<std::size_t>(ms->src_end - s) >= len && std::memcmp(ms->capture[l].init, s, len) == 0) return s + len;
    return nullptr;
}

// Matches pattern p at subject s, returning the end of the match or nullptr. Items that consume a
// fixed amount jump back to init instead of recursing, so a long literal pattern uses one depth
// level; only branching constructs recurse.
const char* match(MatchState* ms, const char* s, const char* p) {
    if (ms->matchdepth-- == 0) luaL_error(ms->L, "pattern too complex");
    ms->step();
init:  // goto's for tail calls, as the reference does
    if (p != ms->p_end) {
        switch (*p) {
            case '(':
                // "()" is a position capture; p + 2 skips both parentheses.
                if (*(p + 1) == ')') s = start_capture(ms, s, p + 2, kCapPosition);
                else s = start_capture(ms, s, p + 1, kCapUnfinished);
                break;
            case ')': s = end_capture(ms, s, p + 1); break;
            case '$':
                // Only a final '$' anchors to the end; elsewhere it is a literal byte.
                if ((p + 1) != ms->p_end) goto dflt;  // not the last char of the pattern
                s = (s == ms->src_end) ? s : nullptr;
                break;
            case kEsc:
                switch (*(p + 1)) {
                    case 'b':  // balanced string
                        s = match_balance(ms, s, p + 2);
                        if (s) {
                            // Skips the four bytes "%bxy".
                            p += 4;
                            ms->step();
                            goto init;
                        }
                        break;
                    case 'f': {  // frontier
                        p += 2;
                        if (*p != '[') luaL_error(ms->L, "missing '[' after '%%f' in pattern");
                        const char* ep = class_end(ms, p);
                        // A zero byte stands in before the start and after the end of the subject,
                        // so "%f[%a]" matches at the start of "abc".
                        const char previous = (s == ms->src_init) ? '\0' : *(s - 1);
                        const char current = (s < ms->src_end) ? *s : '\0';
                        // The frontier holds where the previous byte is outside the set and the
                        // current one inside; it consumes nothing.
                        if (!match_bracket_class(ms, uc(previous), p, ep - 1) && match_bracket_class(ms, uc(current), p, ep - 1)) {
                            p = ep;
                            ms->step();
                            goto init;
                        }
                        s = nullptr;
                        break;
                    }
                    case '0': case '1': case '2': case '3': case '4':
                    case '5': case '6': case '7': case '8': case '9':  // back-reference
                        s = match_capture(ms, s, uc(*(p + 1)));
                        if (s) {
                            p += 2;
                            goto init;
                        }
                        break;
                    default: goto dflt;
                }
                break;
            default:
            dflt: {  // pattern class plus optional suffix
                const char* ep = class_end(ms, p);
                if (!single_match(ms, s, p, ep)) {
                    // An item that fails matches zero times with these suffixes; with '+' or no
                    // suffix this path fails.
                    if (*ep == '*' || *ep == '?' || *ep == '-') {  // accept empty
                        p = ep + 1;
                        ms->step();
                        goto init;
                    }
                    s = nullptr;  // '+' or no suffix
                } else {
                    switch (*ep) {
                        case '?': {
                            // '?' first tries with the byte consumed, then falls back to skipping
                            // the item.
                            if (const char* res = match(ms, s + 1, ep + 1)) {
                                s = res;
                            } else {
                                p = ep + 1;
                                goto init;
                            }
                            break;
                        }
                        // One byte already matched, so the greedy run starts after it.
                        case '+': s = max_expand(ms, s + 1, p, ep); break;
                        case '*': s = max_expand(ms, s, p, ep); break;
                        case '-': s = min_expand(ms, s, p, ep); break;
                        default:
                            // A plain item consumed exactly one byte; matching continues with the
                            // next item.
                            s++;
                            p = ep;
                            ms->step();
                            goto init;
                    }
                }
                break;
            }
        }
    }
    // Every path that returns here gives back the depth taken on entry.
    ms->matchdepth++;
    return s;
}

// Sets *cap to the capture's text and returns its length; with no captures, index 0 means the
// whole match s..e. A position capture instead pushes its 1-based position (a "()" before the
// third byte pushes 3) and returns -2 so callers use the pushed value.
std::ptrdiff_t get_onecapture(MatchState* ms, int i, const char* s, const char* e, const char** cap) {
    if (i >= ms->level) {
        if (i != 0) luaL_error(ms->L, "invalid capture index %%%d", i + 1);
        *cap = s;
        return e - s;
    }
    const std::ptrdiff_t capl = ms->capture[i].len;
    *cap = ms->capture[i].init;
    if (capl == kCapUnfinished) luaL_error(ms->L, "unfinished capture");
    else if (capl == kCapPosition) lua_pushinteger(ms->L, (ms->capture[i].init - ms->src_init) + 1);
    return capl;
}

void push_onecapture(MatchState* ms, int i, const char* s, const char* e) {
    const char* cap;
    const std::ptrdiff_t l = get_onecapture(ms, i, s, e, &cap);
    if (l != kCapPosition) lua_pushlstring(ms->L, cap, static_cast<std::size_t>(l));
}

// With no captures and a match given, the whole match is the single value; find passes nullptr and
// so gets none beyond its two positions.
int push_captures(MatchState* ms, const char* s, const char* e) {
    const int nlevels = (ms->level == 0 && s) ? 1 : ms->level;
    luaL_checkstack(ms->L, nlevels, "too many captures");
    for (int i = 0; i < nlevels; i++) push_onecapture(ms, i, s, e);
    return nlevels;
}

// strpbrk stops at a zero byte, so the loop resumes after each embedded zero until it passes
// length l; a special byte anywhere forces pattern matching.
bool no_specials(const char* p, std::size_t l) {
    std::size_t upto = 0;
    do {
        if (std::strpbrk(p + upto, kSpecials)) return false;
        upto += std::strlen(p + upto) + 1;  // may have more after \0
    } while (upto <= l);
    return true;
}

// Capture slots are not cleared here; reprep_state resets level before each attempt.
void prep_state(MatchState* ms, lua_State* L, const char* s, std::size_t ls, const char* p, std::size_t lp) {
    ms->L = L;
    ms->matchdepth = kMaxMatchDepth;
    ms->src_init = s;
    ms->src_end = s + ls;
    ms->p_end = p + lp;
    ms->level = 0;
    ms->steps = 0;
}

void reprep_state(MatchState* ms) { ms->level = 0; }

// Turns a 1-based, possibly negative position into one counted from the front: -3 with length 10
// gives 8; 0 and anything below -length give 1; positives pass through even past the end, so
// callers check the result.
std::size_t posrelat(lua_Integer pos, std::size_t len) {
    if (pos > 0) return static_cast<std::size_t>(pos);
    if (pos == 0) return 1;
    if (pos < -static_cast<lua_Integer>(len)) return 1;
    return len + static_cast<std::size_t>(pos) + 1;
}

// Plain search, charged for every candidate it compares.
const char* mem_find(MatchState* ms, const char* s1, std::size_t l1, const char* s2, std::size_t l2) {
    // An empty needle is found at the start; a needle longer than the haystack never is.
    if (l2 == 0) return s1;
    if (l2 > l1) return nullptr;
    l2--;  // first char is checked by memchr
    // l1 becomes the number of positions where the needle can start: a 6-byte haystack and a
    // 3-byte needle give l2 2 and l1 4.
    l1 = l1 - l2;
    const char* init;
    while (l1 > 0 && (init = static_cast<const char*>(std::memchr(s1, *s2, l1))) != nullptr) {
        init++;
        // Charged for the bytes memchr skipped plus the tail compared.
        ms->step(1 + (static_cast<std::int64_t>(init - s1) + static_cast<std::int64_t>(l2)) / kBytesPerStep);
        if (std::memcmp(init, s2 + 1, l2) == 0) return init - 1;
        l1 -= static_cast<std::size_t>(init - s1);
        s1 = init;
    }
    return nullptr;
}

// Shared body of find and match. init is 0-based; init equal to the length is allowed so an empty
// pattern can match at the end, and anything beyond gives nil.
int find_aux(lua_State* L, bool find) {
    std::size_t ls, lp;
    const char* s = luaL_checklstring(L, 1, &ls);
    const char* p = luaL_checklstring(L, 2, &lp);
    const std::size_t init = posrelat(luaL_optinteger(L, 3, 1), ls) - 1;
    if (init > ls) {
        lua_pushnil(L);
        return 1;
    }
    MatchState ms;
    // Only find takes the plain path, when its fourth argument is true or the pattern has no
    // special byte.
    if (find && (lua_toboolean(L, 4) || no_specials(p, lp))) {
        prep_state(&ms, L, s, ls, p, lp);
        ms.step(1 + static_cast<std::int64_t>(lp) / kBytesPerStep);
        const char* s2 = mem_find(&ms, s + init, ls - init, p, lp);
        ms.flush();
        if (s2) {
            lua_pushinteger(L, (s2 - s) + 1);
            lua_pushinteger(L, (s2 - s) + static_cast<lua_Integer>(lp));
            return 2;
        }
    } else {
        const char* s1 = s + init;
        // A leading '^' is stripped and limits the loop below to the one start position init.
        const bool anchor = (*p == '^');
        if (anchor) {
            p++;
            lp--;
        }
        prep_state(&ms, L, s, ls, p, lp);
        do {
            reprep_state(&ms);
            if (const char* res = match(&ms, s1, p)) {
                ms.flush();
                if (find) {
                    lua_pushinteger(L, (s1 - s) + 1);
                    // Positions are 1-based with an inclusive end: "ll" in "hello" matches offsets
                    // 2 to 4 and yields 3 and 4.
                    lua_pushinteger(L, res - s);
                    return push_captures(&ms, nullptr, nullptr) + 2;
                }
                return push_captures(&ms, s1, res);
            }
        } while (s1++ < ms.src_end && !anchor);
        ms.flush();
    }
    lua_pushnil(L);
    return 1;
}

int l_find(lua_State* L) { return find_aux(L, true); }
int l_match(lua_State* L) { return find_aux(L, false); }

// Iterator state in a full userdata held as the closure's third upvalue: src is the next start
// position, lastmatch the end of the previous match.
struct GMatchState {
    UserHeader header;  // of no type: every full userdata starts with a header
    const char* src;
    const char* p;
    const char* lastmatch;
    MatchState ms;
};

// Each call resumes at src, and a match ending at lastmatch is rejected so no empty match follows
// a match at the same place: "%a*" on "ab cd" yields "ab" and then "cd".
int gmatch_aux(lua_State* L) {
    auto* gm = static_cast<GMatchState*>(lua_touserdata(L, lua_upvalueindex(3)));
    // The iterator can be called from a different coroutine than the one that created it, so each
    // call takes the current state; steps left over from an earlier call are dropped.
    gm->ms.L = L;
    gm->ms.steps = 0;
    gm->ms.matchdepth = kMaxMatchDepth;  // an earlier call may have been stopped mid-match
    // src may equal the end so an empty match there can be produced once.
    for (const char* src = gm->src; src <= gm->ms.src_end; src++) {
        reprep_state(&gm->ms);
        const char* e = match(&gm->ms, src, gm->p);
        if (e && e != gm->lastmatch) {
            gm->ms.flush();
            gm->src = gm->lastmatch = e;
            return push_captures(&gm->ms, src, e);
        }
    }
    gm->ms.flush();
    return 0;
}

int l_gmatch(lua_State* L) {
    std::size_t ls, lp;
    const char* s = luaL_checklstring(L, 1, &ls);
    const char* p = luaL_checklstring(L, 2, &lp);
    std::size_t init = posrelat(luaL_optinteger(L, 3, 1), ls) - 1;
    // Dropping the optional start argument leaves the subject and pattern as upvalues 1 and 2,
    // with the userdata pushed next as upvalue 3.
    lua_settop(L, 2);  // keeps the strings alive as upvalues
    auto* gm = static_cast<GMatchState*>(lua_newuserdatauv(L, sizeof(GMatchState), 0));
    gm->header = UserHeader{nullptr, false};
    if (init > ls) init = ls + 1;  // avoids overflows in s + init
    prep_state(&gm->ms, L, s, ls, p, lp);
    gm->src = s + init;
    gm->p = p;
    gm->lastmatch = nullptr;
    lua_pushcclosure(L, gmatch_aux, 3);
    return 1;
}

// Appends the replacement string with its escapes: "%%" is a literal '%', "%0" the whole match,
// "%1" to "%9" captures ("%1" is the whole match when the pattern has none), and a position
// capture is added as its number; any other byte after '%' is an error. A number argument is
// converted to a string in place by lua_tolstring.
void add_s(MatchState* ms, luaL_Buffer* b, const char* s, const char* e) {
    lua_State* L = ms->L;
    std::size_t l;
    const char* news = lua_tolstring(L, 3, &l);
    ms->step(1 + static_cast<std::int64_t>(l) / kBytesPerStep);
    const char* p;
    while ((p = static_cast<const char*>(std::memchr(news, kEsc, l))) != nullptr) {
        luaL_addlstring(b, news, static_cast<std::size_t>(p - news));
        p++;  // skip ESC
        if (*p == kEsc) {
            luaL_addchar(b, *p);
        } else if (*p == '0') {
            luaL_addlstring(b, s, static_cast<std::size_t>(e - s));
        } else if (std::isdigit(uc(*p))) {
            const char* cap;
            const std::ptrdiff_t resl = get_onecapture(ms, *p - '1', s, e, &cap);
            if (resl == kCapPosition) luaL_addvalue(b);
            else luaL_addlstring(b, cap, static_cast<std::size_t>(resl));
        } else {
            luaL_error(L, "invalid use of '%c' in replacement string", kEsc);
        }
        // l drops by everything consumed through the escape's second byte.
        l -= static_cast<std::size_t>(p + 1 - news);
        news = p + 1;
    }
    luaL_addlstring(b, news, l);
}

// Returns false only when a function or table result was nil or false and the matched text was
// kept; a replacement string always counts as a change.
bool add_value(MatchState* ms, luaL_Buffer* b, const char* s, const char* e, int tr) {
    lua_State* L = ms->L;
    switch (tr) {
        case LUA_TFUNCTION: {
            lua_pushvalue(L, 3);
            const int n = push_captures(ms, s, e);
            lua_call(L, n, 1);
            break;
        }
        case LUA_TTABLE:
            push_onecapture(ms, 0, s, e);
            // The key is the first capture, or the whole match when the pattern has none.
            lua_gettable(L, 3);
            break;
        default:  // number or string
            add_s(ms, b, s, e);
            return true;
    }
    if (!lua_toboolean(L, -1)) {  // nil or false: keep the original text
        lua_pop(L, 1);
        luaL_addlstring(b, s, static_cast<std::size_t>(e - s));
        return false;
    }
    // lua_isstring is also true for numbers, so a numeric result is accepted and appended as text.
    if (!lua_isstring(L, -1)) return luaL_error(L, "invalid replacement value (a %s)", luaL_typename(L, -1));
    luaL_addvalue(b);
    return true;
}

int l_gsub(lua_State* L) {
    std::size_t srcl, lp;
    const char* src = luaL_checklstring(L, 1, &srcl);
    const char* p = luaL_checklstring(L, 2, &lp);
    const char* lastmatch = nullptr;
    const int tr = lua_type(L, 3);
    // The default of length + 1 is at least the number of possible matches, one per start position
    // including the end.
    const lua_Integer max_s = luaL_optinteger(L, 4, static_cast<lua_Integer>(srcl) + 1);
    const bool anchor = (*p == '^');
    lua_Integer n = 0;
    bool changed = false;
    luaL_argexpected(L, tr == LUA_TNUMBER || tr == LUA_TSTRING || tr == LUA_TFUNCTION || tr == LUA_TTABLE, 3,
                     "string/function/table");
    MatchState ms;
    luaL_Buffer b;
    luaL_buffinit(L, &b);
    if (anchor) {
        p++;
        lp--;
    }
    prep_state(&ms, L, src, srcl, p, lp);
    while (n < max_s) {
        reprep_state(&ms);
        const char* e = match(&ms, src, p);
        // The same lastmatch rule as gmatch: replacing "x*" with "-" in "abc" gives "-a-b-c-" and
        // a count of 4.
        if (e && e != lastmatch) {
            n++;
            changed = add_value(&ms, &b, src, e, tr) | changed;
            src = lastmatch = e;
        } else if (src < ms.src_end) {
            luaL_addchar(&b, *src++);
        } else {
            break;
        }
        // An anchored pattern gets one attempt only.
        if (anchor) break;
    }
    ms.flush();
    // When nothing changed the subject itself is returned and the buffer is discarded; otherwise
    // the unmatched tail is appended.
    if (!changed) {
        lua_pushvalue(L, 1);
    } else {
        luaL_addlstring(&b, src, static_cast<std::size_t>(ms.src_end - src));
        luaL_pushresult(&b);
    }
    // The count includes matches whose replacement kept the original text.
    lua_pushinteger(L, n);
    return 2;
}

}  // namespace

// Replaces only the four fields find, match, gmatch and gsub of the given table, leaving its other
// fields as they are; the index is made absolute because each pushed function shifts relative
// indices.
void open_metered_patterns(lua_State* L, int string_table) {
    string_table = lua_absindex(L, string_table);
    const std::pair<const char*, lua_CFunction> fns[] = {
        {"find", l_find}, {"match", l_match}, {"gmatch", l_gmatch}, {"gsub", l_gsub}};
    for (const auto& [name, fn] : fns) {
        lua_pushcfunction(L, fn);
        lua_setfield(L, string_table, name);
    }
}

}  // namespace kest::modules::sandbox
