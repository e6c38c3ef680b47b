#include "support/scratch_database.hpp"

#include <unistd.h>

#include <atomic>
#include <exception>

namespace talvora::test {
namespace {

std::string NewName() {
    static std::atomic<int> counter{0};
    return "talvora_scratch_" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
}

// Runs in the shared test database before the scratch one exists, so the member order of
// ScratchDatabase can open `side_` on a database that is already there.
SideConnection CreateDatabase(const TestDatabase& cluster, const std::string& name) {
    SideConnection admin(cluster.ConnInfo());
    // A leftover of a run that was killed must not fail this one.
    admin.Exec("DROP DATABASE IF EXISTS " + name + " WITH (FORCE)");
    admin.Exec("CREATE DATABASE " + name);
    return admin;
}

}  // namespace

ScratchDatabase::ScratchDatabase(const TestDatabase& cluster,
                                 std::initializer_list<std::string_view> ddl)
    : cluster_(cluster),
      name_(NewName()),
      admin_(CreateDatabase(cluster_, name_)),
      side_(cluster_.ConnInfo(name_)) {
    for (const std::string_view statement : ddl) {
        side_.Exec(std::string(statement));
    }
}

ScratchDatabase::~ScratchDatabase() {
    try {
        admin_.Exec("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
    } catch (const std::exception& e) {
        ADD_FAILURE() << "could not drop " << name_ << ": " << e.what();
    }
}

}  // namespace talvora::test
