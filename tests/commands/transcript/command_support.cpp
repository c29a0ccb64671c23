// The data commands' harness: calls through the dispatcher on a fresh data directory.
#include "commands/data/command_support.cpp"
