/*
 * Turns a capnp HostExchange reader into owned HostExchange values, and checks one call's batch
 * boundaries. read_host_exchange copies the scalar fields, the pages and the attach order, then
 * each call; a call's name must pass checked_text, and its slice lists go through
 * read_host_slices. Each list of records is charged to RecordBudget before its vector is reserved.
 * validate_host_batch_ends is a separate step that reads nothing from the message.
 */
#include "package/host_exchange.h"

#include <fmt/format.h>

#include "common/text.h"
#include "package/message.h"

namespace zor::package {

namespace {

// Copies a list of numbers element by element into an owned vector; no budget is charged here.
std::vector<std::uint32_t> copy_u32s(capnp::List<std::uint32_t>::Reader list) {
    std::vector<std::uint32_t> out;
    out.reserve(list.size());
    for (std::uint32_t v : list) out.push_back(v);
    return out;
}

}  // namespace

std::vector<HostSlice> read_host_slices(capnp::List<schema::HostSlice>::Reader list) {
    // The charge comes before reserve, so the budget check happens before any allocation sized by
    // the list's declared length.
    RecordBudget::charge_list<HostSlice>(list);
    std::vector<HostSlice> out;
    out.reserve(list.size());
    for (auto s : list) {
        out.push_back({s.getPage(), s.getPageOffset(), s.getFileOffset(), s.getSize()});
    }
    return out;
}

std::expected<HostExchange, PackageError> read_host_exchange(schema::HostExchange::Reader in) {
    HostExchange out;
    out.startup_mark = in.getStartupMark();
    out.command_page = in.getCommandPage();
    out.command_offset = in.getCommandOffset();
    auto pages = in.getPages();
    RecordBudget::charge_list<HostPage>(pages);
    out.pages.reserve(pages.size());
    for (auto p : pages) out.pages.push_back({p.getIndex(), p.getSize()});
    out.attach_order = copy_u32s(in.getAttachOrder());
    auto calls = in.getCalls();
    RecordBudget::charge_list<HostCall>(calls);
    out.calls.reserve(calls.size());
    for (auto c : calls) {
        HostCall call;
        auto name = checked_text(c.getName());
        // The first name that fails the UTF-8 check ends the whole read, and the calls converted
        // so far are dropped.
        if (!name) return std::unexpected(name.error());
        call.name = std::move(*name);
        call.command = c.getCommand();
        call.phases = c.getPhases();
        call.invocations = c.getInvocations();
        call.inputs = read_host_slices(c.getInputs());
        call.outputs = read_host_slices(c.getOutputs());
        call.input_batch_ends = copy_u32s(c.getInputBatchEnds());
        call.output_batch_ends = copy_u32s(c.getOutputBatchEnds());
        out.calls.push_back(std::move(call));
    }
    return out;
}

std::expected<void, PackageError> validate_host_batch_ends(const HostCall& call,
                                                           std::string_view direction,
                                                           const std::vector<std::uint32_t>& ends,
                                                           std::size_t slice_count) {
    // Starting at 0 makes a first boundary of 0 invalid, so every batch holds at least one slice.
    // For example, ends {1, 3} over 3 slices give batches of 1 and 2.
    std::size_t previous = 0;
    for (std::uint32_t end : ends) {
        // The comparison is done in size_t, so a boundary of 0xFFFFFFFF is simply above the count.
        // The error names the first boundary that breaks the order.
        if (end <= previous || end > slice_count) {
            return std::unexpected(
                PackageError::invalid(fmt::format("host call {} has invalid {} batch boundary {}",
                                                  text::escaped(call.name), direction, end)));
        }
        previous = end;
    }
    // The loop cannot catch a last boundary that stops short, such as {1, 2} over 3. An empty list
    // passes only when slice_count is 0.
    if (previous != slice_count) {
        return std::unexpected(PackageError::invalid(
            fmt::format("host call {} {} batches cover {} of {} slices", text::escaped(call.name),
                        direction, previous, slice_count)));
    }
    return {};
}

}  // namespace zor::package
