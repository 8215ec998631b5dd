#pragma once
// Reading one program step. Packages and profiles store steps in two schemas with the same
// fields at the same positions; both generated readers fit this template.

#include <cstdint>
#include <expected>

#include "package/error.h"
#include "package/message.h"
#include "package/records.h"

namespace zor::package {

// Builds a step in the order its fields are checked: operation, kind, kernel, then each
// metadata entry's name and value. The first failure is the result.
template <class StepReader>
std::expected<ProfileStep, PackageError> read_step(StepReader s) {
    ProfileStep step;
    step.local_index = s.getLocalIndex();
    step.phase = s.getPhase();
    step.epoch = s.getEpoch();
    auto operation = checked_text(s.getOperation());
    if (!operation) return std::unexpected(operation.error());
    step.operation = std::move(*operation);
    // An out-of-range enum comes back from the reader as the bare number.
    auto kind = static_cast<std::uint16_t>(s.getKind());
    if (kind > static_cast<std::uint16_t>(ProfileStepKind::Idle)) {
        return std::unexpected(PackageError::schema_enum(kind));
    }
    step.kind = static_cast<ProfileStepKind>(kind);
    auto kernel = checked_text(s.getKernel());
    if (!kernel) return std::unexpected(kernel.error());
    step.kernel = std::move(*kernel);
    auto metadata = s.getMetadata();
    RecordBudget::charge_list<ProfileMetadata>(metadata);
    step.metadata.reserve(metadata.size());
    for (auto m : metadata) {
        auto name = checked_text(m.getName());
        if (!name) return std::unexpected(name.error());
        auto value = checked_text(m.getValue());
        if (!value) return std::unexpected(value.error());
        step.metadata.push_back({std::move(*name), std::move(*value)});
    }
    return step;
}

}  // namespace zor::package
