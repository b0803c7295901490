// The network link's commands.
#include "app/commands.h"
#include "links/links.h"

namespace pelsar::app {
namespace {

// An error from prepare_link goes back unchanged; only a successful offer is turned into JSON.
Reply link_prepare(const IpcCall& call, DispatchRuntime&) {
    auto lease = call.args.text(call.command, "leaseId");
    if (!lease) return fail_with(lease);
    auto offer = links::prepare_link(*lease);
    if (!offer) return tl::unexpected(offer.error());
    return link::offer_to_json(*offer);
}

// All three arguments are read and the offer is parsed before start_link runs, so a malformed call
// starts nothing.
Reply link_start(const IpcCall& call, DispatchRuntime&) {
    auto lease = call.args.text(call.command, "leaseId");
    if (!lease) return fail_with(lease);
    auto machine = call.args.text(call.command, "machineId");
    if (!machine) return fail_with(machine);
    auto record = call.args.record(call.command, "offer");
    if (!record) return fail_with(record);
    // A parse failure is reported as an invalid "offer" argument, while a failure of start_link
    // below keeps its own text.
    auto offer = link::offer_from_json(**record);
    if (!offer) return tl::unexpected(IpcArgs::invalid(call.command, "offer", offer.error()));
    auto host = links::start_link(*lease, *machine, *offer);
    if (!host) return tl::unexpected(host.error());
    return json::Ordered(*host);
}

// Nothing is checked after close_link, so the answer is null whenever leaseId could be read.
Reply link_close(const IpcCall& call, DispatchRuntime&) {
    auto lease = call.args.text(call.command, "leaseId");
    if (!lease) return fail_with(lease);
    links::close_link(*lease);
    return null_answer();
}

// Put in front of the pool's error when the job itself could not be completed; an error returned
// by a command body does not get it. The text is joined directly, hence the closing colon and
// space.
constexpr std::string_view kPoolFailure = "Link komutu tamamlanamadı: ";

// TaskAndPool runs the whole body in a pool job, argument reading included, so these bodies may
// block.
constexpr CommandRow kRows[] = {
    {"link_prepare", Runs::TaskAndPool, link_prepare, kPoolFailure},
    {"link_start", Runs::TaskAndPool, link_start, kPoolFailure},
    {"link_close", Runs::TaskAndPool, link_close, kPoolFailure},
};

}  // namespace

std::span<const CommandRow> link_command_rows() {
    return kRows;
}

}  // namespace pelsar::app
