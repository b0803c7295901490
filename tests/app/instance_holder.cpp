// Takes the single-instance lock like the application does and holds it until killed; prints
// "owner" once it holds it.
#include <unistd.h>
#include <cstdio>
#include <variant>

#include "app/instance.h"

int main() {
    auto result = pelsar::app::acquire_single_instance();
    if (!std::holds_alternative<pelsar::app::OwnerWithShowEvent>(result)) return 2;
    std::puts("owner");
    std::fflush(stdout);
    while (true) ::pause();
}
