#include "onnx_fixture.hpp"

#include <cstdint>
#include <fstream>

namespace gm_ocr::testing {
namespace {

void varint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

void number(std::string& out, int field, std::uint64_t v) {
  varint(out, static_cast<std::uint64_t>(field) << 3);
  varint(out, v);
}

void bytes(std::string& out, int field, const std::string& data) {
  varint(out, (static_cast<std::uint64_t>(field) << 3) | 2);
  varint(out, data.size());
  out += data;
}

// ValueInfoProto {name = 1, type = 2: TypeProto {tensor_type = 1: {elem_type = 1, shape = 2}}}
std::string value_info(const std::string& name, int elem_type, int rank) {
  std::string shape;
  for (int i = 0; i < rank; ++i) {
    std::string dim;
    bytes(dim, 2, "d" + std::to_string(i));  // dim_param
    bytes(shape, 1, dim);
  }
  std::string tensor;
  number(tensor, 1, static_cast<std::uint64_t>(elem_type));
  if (rank > 0) bytes(tensor, 2, shape);
  std::string type;
  bytes(type, 1, tensor);
  std::string info;
  bytes(info, 1, name);
  bytes(info, 2, type);
  return info;
}

// AttributeProto {name = 1, i = 3, type = 20 (INT = 2)}
std::string int_attribute(const std::string& name, std::uint64_t value) {
  std::string a;
  bytes(a, 1, name);
  number(a, 3, value);
  number(a, 20, 2);
  return a;
}

}  // namespace

std::string onnx_model(const std::vector<ModelOutput>& outputs) {
  constexpr int kFloat = 1;
  constexpr int kInt64 = 7;
  std::string graph;
  for (const auto& output : outputs) {
    std::string node;  // NodeProto {input = 1, output = 2, op_type = 4, attribute = 5}
    bytes(node, 1, "x");
    bytes(node, 2, output.name);
    if (output.op == ModelOutput::Op::ArgMax) {
      bytes(node, 4, "ArgMax");
      bytes(node, 5, int_attribute("axis", 1));
      bytes(node, 5, int_attribute("keepdims", 0));
    } else {
      bytes(node, 4, "Identity");
    }
    bytes(graph, 1, node);
  }
  bytes(graph, 2, "fixture");
  bytes(graph, 11, value_info("x", kFloat, 4));
  for (const auto& output : outputs) {
    bytes(graph, 12,
          value_info(output.name, output.op == ModelOutput::Op::ArgMax ? kInt64 : kFloat, 0));
  }
  std::string opset;  // OperatorSetIdProto {version = 2}
  number(opset, 2, 13);
  std::string model;  // ModelProto {ir_version = 1, producer_name = 2, graph = 7, opset = 8}
  number(model, 1, 8);
  bytes(model, 2, "gm-ocr-test");
  bytes(model, 7, graph);
  bytes(model, 8, opset);
  return model;
}

void write_file(const std::filesystem::path& path, const std::string& data) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

}  // namespace gm_ocr::testing
