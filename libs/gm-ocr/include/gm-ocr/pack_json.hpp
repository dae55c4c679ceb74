#pragma once

// The JSON readers of the model pack records, for gm_json::from_json and the catalog reader.
// Every record is an object whose keys may come in any order (unknown keys skipped, each field
// required and at most once); Asset, RuntimeMember, RuntimeDistribution and RecognitionModel
// also read from an array of their field values in field order. A DownloadAsset's file, bytes
// and sha256 stand in its own object, beside url, source and license.
//
//   auto asset = gm_json::from_json<gm_ocr::pack::Asset>(R"({"file":"a","bytes":1,"sha256":"x"})");

#include <gm-json/record.hpp>
#include <gm-ocr/pack.hpp>

namespace gm_ocr::pack {

const gm_json::Record<Asset>& json_record(gm_json::Tag<Asset>);
const gm_json::Record<DownloadAsset>& json_record(gm_json::Tag<DownloadAsset>);
const gm_json::Record<RuntimeMember>& json_record(gm_json::Tag<RuntimeMember>);
const gm_json::Record<RuntimeDistribution>& json_record(gm_json::Tag<RuntimeDistribution>);
const gm_json::Record<RecognitionModel>& json_record(gm_json::Tag<RecognitionModel>);

}  // namespace gm_ocr::pack
