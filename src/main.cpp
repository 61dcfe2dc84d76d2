#include <iostream>

#include "docs/registry_docs.hpp"
#include "modules/mod.hpp"

int main() {
    return kest::run_startup("./docs", kest::docs::api_docs_from(kest::modules::standard_modules()), std::cout,
                             std::cerr);
}
