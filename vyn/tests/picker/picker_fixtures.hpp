// Rows and models the picker's tests build on: a local or remote row in one
// call, and a model over them on the endpoint list.
#pragma once

#include <string>
#include <vector>

#include "vyn/cli/picker/model.hpp"

namespace vyn::cli::picker::testing_rows {

inline EndpointRow local_row(std::string id, EndpointLiveness liveness = EndpointLiveness::Offline) {
    EndpointRow row;
    row.id = std::move(id);
    row.node_sort_key = "local";
    row.node_label = "LOCAL";
    row.is_local = true;
    row.adapter = "testh";
    row.liveness = liveness;
    return row;
}

inline EndpointRow remote_row(std::string id, std::string node_display, std::string node_id,
                              EndpointLiveness liveness = EndpointLiveness::Online) {
    EndpointRow row;
    row.id = std::move(id);
    row.node_sort_key = node_display;
    row.node_label = std::move(node_display);
    row.node_id = std::move(node_id);
    row.adapter = "testh";
    row.liveness = liveness;
    return row;
}

inline PriorSession prior(std::string id, std::optional<std::string> adapter = std::nullopt,
                          std::optional<std::string> cwd = std::nullopt) {
    return PriorSession{std::move(id),  "2026-12-15T15:07:00Z", "boot", "",
                        std::move(cwd), std::move(adapter)};
}

inline PickerModel list_model(std::vector<EndpointRow> rows, GroupMode mode = GroupMode::Here) {
    std::vector<AdapterChoice> adapters{
        {"other", std::nullopt, false}, {"testh", std::nullopt, false}, {"testh", "fast", true}};
    PickerModel model =
        model_new("proj", std::move(adapters), std::move(rows), std::nullopt, std::nullopt, {});
    model.group_mode = mode;
    model.node_display = "box";
    model.current_dir = "/work/proj";
    return model;
}

}  // namespace vyn::cli::picker::testing_rows
