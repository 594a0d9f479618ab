"""Turns command_model.bin (tools/voice_model/model_file.h) into the C++
arrays of the built-in command model.

  embed_command_model.py command_model.bin OUT.inc
"""
import struct
import sys


def byte_rows(data):
    return ",\n".join(",".join(str(b) for b in data[i:i + 40]) for i in range(0, len(data), 40))


def float_rows(values):
    return ",\n".join(",".join(float.hex(v) + "f" for v in values[i:i + 6]) for i in range(0, len(values), 6))


def main():
    data = open(sys.argv[1], "rb").read()
    magic, templates, mask, codes, bits, dequantisation, thresholds, _ = struct.unpack_from("<4s7I", data)
    if magic != b"VCM1" or bits != 8:
        sys.exit("embed_command_model: not a model file: " + sys.argv[1])
    if len(data) != 32 + 4 * templates + mask + codes + 4 * (dequantisation + thresholds):
        sys.exit("embed_command_model: the model file has the wrong size")
    at = 32
    rows = [struct.unpack_from("<HBB", data, at + 4 * i) for i in range(templates)]
    at += 4 * templates
    mask_bytes = data[at:at + mask]
    at += mask
    code_bytes = data[at:at + codes]
    at += codes
    table = struct.unpack_from("<%df" % dequantisation, data, at)
    at += 4 * dequantisation
    limits = struct.unpack_from("<%df" % thresholds, data, at)
    out = ["// Generated from command_model.bin by embed_command_model.py; do not edit."]
    out.append("constexpr uint64_t kModelBitsPerCode = %d;" % bits)
    out.append("const ModelTemplateEntry kModelTemplates[%d] = {\n%s};" % (
        templates, ",\n".join("{%d,%d,%d}" % r for r in rows)))
    out.append("const uint8_t kModelKeepMask[%d] = {\n%s};" % (mask, byte_rows(mask_bytes)))
    out.append("const uint8_t kModelCodes[%d] = {\n%s};" % (codes, byte_rows(code_bytes)))
    out.append("const float kModelDequantisation[%d] = {\n%s};" % (dequantisation, float_rows(table)))
    out.append("const float kModelThresholds[%d] = {\n%s};" % (thresholds, float_rows(limits)))
    with open(sys.argv[2], "w") as f:
        f.write("\n".join(out) + "\n")


main()
