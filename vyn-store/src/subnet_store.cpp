#include "vyn/store/subnet_store.hpp"

#include "vyn/store/strict_json.hpp"
#include "vyn/sys/file.hpp"

namespace vyn::store {

SubnetStore subnet_store_read(const Path& file) {
    auto text = sys::read_file(file);
    if (!text) return {};
    auto doc = parse_json_strict(*text);
    if (!doc) return {};
    auto store = proto::decode_record<SubnetStore>(*doc);
    if (!store) return {};
    return std::move(*store);
}

SubnetStore subnet_store_load() {
    auto file = subnet_path();
    if (!file) return {};
    return subnet_store_read(*file);
}

const SubnetRecord* subnet_store_find(const SubnetStore& store, std::string_view name) {
    for (const auto& record : store.subnets)
        if (record.name == name) return &record;
    return nullptr;
}

}  // namespace vyn::store
