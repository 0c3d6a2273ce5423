/*
 * Passes the arguments to velmora::run and exits with its result.
 */
#include "app/app.hpp"

int main(int argc, char** argv) { return velmora::run(argc, argv); }
