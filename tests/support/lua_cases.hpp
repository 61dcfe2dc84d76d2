#pragma once
// Tables of Lua snippets for the script API, and values handed into and read out of scripts.
//
//   kest::test::ScopeVars vars;
//   vars.set("game_state", modules::game_state_handle(cell));    // a variable every snippet sees
//   kest::test::check_cases(*engine, {
//       {"VoxelLocation(1, 2, 3).y", "2"},                     // the value's text
//       {"lighting(b, 5)", "no overload of 'lighting'", true},  // part of the error text
//   }, vars);
//   auto m = kest::test::value_of<ModelMaterial>(*engine, "return ModelMaterial(...)", vars);
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "modules/mod.hpp"

namespace kest::test {

struct LuaCase {
    const char* code;
    const char* expect;  // exact value text, or a part of the error text when `error` is set
    bool error = false;
};

// Variables put into the fresh scope of each snippet, as copies of the values given.
class ScopeVars {
public:
    template <class T>
    ScopeVars& set(std::string name, T value) {
        vars_.emplace_back(std::move(name), [v = std::move(value)](lua_State* L) { modules::Conv<T>::push(L, v); });
        return *this;
    }
    void operator()(lua_State* L, int env) const {
        for (const auto& [name, push] : vars_) {
            push(L);
            lua_setfield(L, env, name.c_str());
        }
    }

private:
    std::vector<std::pair<std::string, std::function<void(lua_State*)>>> vars_;
};

inline modules::Outcome<std::string> eval_in(modules::Engine& engine, const std::string& code, const ScopeVars& vars) {
    auto scope = [&vars](lua_State* L, int env) { vars(L, env); };
    const modules::FnRef<void(lua_State*, int)> ref(scope);
    return engine.eval(code, "=eval", &ref);
}

inline void check_cases(modules::Engine& engine, const std::vector<LuaCase>& cases, const ScopeVars& vars = {}) {
    for (const auto& c : cases) {
        auto r = eval_in(engine, c.code, vars);
        if (c.error) {
            ASSERT_FALSE(r) << c.code << " gave " << r.value();
            EXPECT_NE(r.error().find(c.expect), std::string::npos) << c.code << " failed with: " << r.error();
        } else {
            ASSERT_TRUE(r) << c.code << " failed with: " << r.error();
            EXPECT_EQ(r.value(), c.expect) << c.code;
        }
    }
}

// The value a Lua function body returns, converted as the binding converts a handler's result;
// throws with the engine's text when the body fails or returns another kind.
template <class R>
R value_of(modules::Engine& engine, const std::string& body, const ScopeVars& vars = {}) {
    auto script = modules::make_compiled_script("value_of.lua", "function value()\n" + body + "\nend");
    auto scope = [&vars](lua_State* L, int env) { vars(L, env); };
    auto r = engine.call_scoped<R>(*script.value(), "value", scope);
    if (!r) throw std::runtime_error(r.error());
    return std::move(r.value());
}

}  // namespace kest::test
