#include "contain.h"

#include <future>

#include "checks.h"
#include "loader.h"

namespace vorsa::compare {

namespace {

// The work's result travels back from the child as the reason of a passed
// check; a LoadError as that of a failed one.
nlohmann::json run_contained(const SideWork& side) {
  const check::Check task{"compare", "", [&side](const check::CheckContext&) {
                            try {
                              return check::Outcome::passed(side.work().dump());
                            } catch (const host::LoadError& e) {
                              return check::Outcome::failed(e.what());
                            }
                          }};
  check::CheckContext context;
  context.module = side.module;
  const auto o = check::run_check(task, context, false, side.timeout);
  switch (o.status) {
    case check::Status::pass:
      try {
        return nlohmann::json::parse(o.reason);
      } catch (const nlohmann::json::exception&) {
        throw SideFailure(side.module + ": " + side.phase + " gave no readable result");
      }
    case check::Status::fail:
      if (o.reason.starts_with(side.module)) throw SideFailure(o.reason);
      throw SideFailure(side.module + ": " + side.phase + " failed: " + o.reason);
    default: throw SideFailure(side.module + ": " + side.phase + ": " + o.reason);
  }
}

}  // namespace

std::pair<nlohmann::json, nlohmann::json> run_both(const SideWork& a, const SideWork& b) {
  auto second = std::async(std::launch::async, [&b] { return run_contained(b); });
  nlohmann::json first;
  try {
    first = run_contained(a);
  } catch (...) {
    second.wait();
    throw;
  }
  return {std::move(first), second.get()};
}

}  // namespace vorsa::compare
