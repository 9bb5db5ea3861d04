#include "run.hpp"

int main(int argc, char** argv) { return quilltap::run(argc, argv); }
