#include "helper/helper.h"

int main() { return helper::runHelper(helper::fixedContext()); }
