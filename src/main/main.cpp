// Brolvek: the desktop application that turns long videos into short clips.
#include "main/builder.hpp"

int main(int argc, char** argv) { return start::run(argc, argv); }
