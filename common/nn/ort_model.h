// A model in ONNX Runtime's own file format (".ort"): the same graph as an ONNX file, stored as a
// FlatBuffers table tree ("ORTM" at bytes 4 to 8) instead of protocol buffers. Read by a small
// reader of our own into the same Model an ONNX file gives; only the tables and fields that
// running a graph needs are read (the model, its graphs, nodes, attributes and weights). Every
// offset and length is checked against the file before it is followed.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "onnx_model.h"

namespace nn::onnx {

// Whether the bytes carry the format's file identifier.
bool isOrtFormat(std::string_view bytes);

// A damaged file is an error naming what could not be read, never a read outside the bytes.
// (readModel reads a file in either format.)
std::expected<Model, std::string> parseOrtModel(std::string_view bytes);

}  // namespace nn::onnx
