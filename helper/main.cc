#include "helper.h"

int main() { return helper::runHelper(helper::fixedContext()); }
