/*
 * Passes the command line to quilltap::app::run and returns its result as exit status.
 */
#include "app/run.hpp"

int main(int argc, char** argv) { return quilltap::app::run(argc, argv); }
