#include "run.hpp"

int main() { return quilltap::run(); }
