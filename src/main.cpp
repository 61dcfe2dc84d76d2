#include <iostream>

#include "docs/docs.hpp"

int main() { return kest::run_startup("./docs", kest::docs::builtin_api_docs(), std::cout, std::cerr); }
