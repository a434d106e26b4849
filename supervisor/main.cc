#include "supervisor/startup.h"

int main() {
  const supervisor::Context context = supervisor::systemContext();
  return supervisor::runSupervisor(context);
}
