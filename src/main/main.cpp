// Brolvek: the desktop application that turns long videos into short clips.
#include "lib/builder.hpp"

int main(int argc, char** argv) { return lib::run(argc, argv); }
