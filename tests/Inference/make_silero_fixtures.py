#!/usr/bin/python3
"""Writes a random Silero voice-activity model (version 6, 16 kHz) in the layout of the MLX model
hub repository (config.json, model.safetensors with "vad_16k." tensors) and, with an independent
forward pass in torch (float64) written from the published architecture, what the C++ must
reproduce:

  model/                    the model folder, its files of exactly the sizes the repository pins
  never-speech/             the same with the output bias far below zero: no window is speech
  input.f32                 the audio: quiet noise, tone bursts and noise bursts, ending mid-window
  expected.f32              the speech probability of each 512-sample window, the last one padded
  damaged/<case>/           folders a loader must refuse: a missing tensor, a wrong shape, an
                            integer tensor, no weights at all

Usage: make_silero_fixtures.py <output folder>
"""
import json
import os
import shutil
import struct
import sys

import numpy as np
import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from make_qwen3_fixtures import write_safetensors  # noqa: E402

torch.set_num_threads(2)

WINDOW, CONTEXT, HIDDEN = 512, 64, 128
CHANNELS = [129, 128, 64, 64, 128]
STRIDES = [1, 2, 2, 1]


def random_weights(gen):
    def normal(*shape, scale):
        return torch.randn(*shape, generator=gen, dtype=torch.float64) * scale

    w = {}
    # MLX layout: convolutions [out, kernel, in].
    w["stft_conv.weight"] = normal(258, 256, 1, scale=0.5)
    for layer in range(4):
        cin, cout = CHANNELS[layer], CHANNELS[layer + 1]
        w[f"conv{layer + 1}.weight"] = normal(cout, 3, cin, scale=2.0 / np.sqrt(3 * cin))
        w[f"conv{layer + 1}.bias"] = normal(cout, scale=0.1)
    w["lstm.Wx"] = normal(4 * HIDDEN, HIDDEN, scale=1.5 / np.sqrt(HIDDEN))
    w["lstm.Wh"] = normal(4 * HIDDEN, HIDDEN, scale=0.6 / np.sqrt(HIDDEN))
    w["lstm.bias"] = normal(4 * HIDDEN, scale=0.2)
    w["final_conv.weight"] = normal(1, 1, HIDDEN, scale=8.0 / np.sqrt(HIDDEN))
    w["final_conv.bias"] = normal(1, scale=0.1)
    return w


def reference(w, audio, features=False):
    """Streaming forward pass: each window with the 64 samples before it, LSTM state carried.
    With `features`, what the head reads for each window (the LSTM's output after ReLU)."""
    basis = w["stft_conv.weight"].permute(0, 2, 1)  # torch layout [out, in, kernel]
    convs = [(w[f"conv{i + 1}.weight"].permute(0, 2, 1), w[f"conv{i + 1}.bias"], STRIDES[i]) for i in range(4)]
    cell = torch.nn.LSTMCell(HIDDEN, HIDDEN).double()
    with torch.no_grad():
        cell.weight_ih.copy_(w["lstm.Wx"])
        cell.weight_hh.copy_(w["lstm.Wh"])
        cell.bias_ih.copy_(w["lstm.bias"])
        cell.bias_hh.zero_()
    head = w["final_conv.weight"].permute(0, 2, 1)
    h = torch.zeros(1, HIDDEN, dtype=torch.float64)
    c = torch.zeros(1, HIDDEN, dtype=torch.float64)
    context = torch.zeros(CONTEXT, dtype=torch.float64)
    probabilities = []
    with torch.no_grad():
        for start in range(0, len(audio), WINDOW):
            chunk = torch.zeros(WINDOW, dtype=torch.float64)
            piece = torch.from_numpy(audio[start:start + WINDOW].astype(np.float64))
            chunk[: len(piece)] = piece
            x = torch.cat([context, chunk])[None, None, :]  # [1, 1, 576]
            context = x[0, 0, -CONTEXT:].clone()
            x = F.pad(x, (0, 64), mode="reflect")
            spec = F.conv1d(x, basis, stride=128)  # [1, 258, 4]
            mag = torch.sqrt(spec[:, :129] ** 2 + spec[:, 129:] ** 2)
            y = mag
            for weight, bias, stride in convs:
                y = F.relu(F.conv1d(y, weight, bias, stride=stride, padding=1))
            h, c = cell(y[:, :, 0], (h, c))
            if features:
                probabilities.append(F.relu(h)[0].clone())
                continue
            p = torch.sigmoid(F.conv1d(F.relu(h)[:, :, None], head, w["final_conv.bias"]))
            probabilities.append(float(p.reshape(())))
    if features:
        return torch.stack(probabilities)
    return np.array(probabilities, dtype=np.float32)


def aim_head(w, audio):
    """Random weights keep every window's probability on one side of the thresholds. The head is
    aimed along the difference between what it reads in the windows of the tone bursts and in the
    quiet ones, its bias at the midpoint: bursts then pass 0.5 and the quiet stays below 0.35,
    so the tests see speech decisions."""
    feats = reference({k: v.float().double() for k, v in w.items()}, audio, features=True)
    t = (np.arange(len(feats)) * WINDOW + WINDOW / 2) / 16000
    burst = np.zeros(len(feats), dtype=bool)
    for start, end, _ in BURSTS:
        burst |= (t >= start + 0.1) & (t < end)
    quiet = ~burst
    for start, end, _ in BURSTS:
        quiet &= (t < start - 0.1) | (t >= end + 0.3)
    direction = feats[burst].mean(0) - feats[quiet].mean(0)
    weight = 6 * direction / direction.norm() ** 2
    w["final_conv.weight"] = weight.reshape(1, 1, HIDDEN)
    middle = (feats[burst].mean(0) + feats[quiet].mean(0)) / 2
    w["final_conv.bias"] = -(weight.float().double() @ middle).reshape(1)


BURSTS = [(0.3, 0.9, 220.0), (1.4, 1.6, 440.0), (2.2, 3.0, 180.0)]


def synthetic_audio(rng):
    rate = 16000
    t = np.arange(int(rate * 3.3) + 200) / rate  # ends part-way into a window
    audio = 0.003 * rng.standard_normal(len(t))
    for start, end, freq in BURSTS:
        mask = (t >= start) & (t < end)
        audio[mask] += 0.3 * np.sin(2 * np.pi * freq * t[mask]) + 0.05 * rng.standard_normal(mask.sum())
    return audio.astype(np.float32)


# The sizes of the pinned repository's files; the header and the configuration are padded to them
# so that a folder of these files counts as downloaded.
WEIGHTS_BYTES, CONFIG_BYTES = 1237860, 463


def pad_header(path, total):
    with open(path, "rb") as f:
        data = f.read()
    (length,) = struct.unpack("<Q", data[:8])
    extra = total - len(data)
    if extra < 0 or extra % 8:
        return
    header = data[8:8 + length] + b" " * extra
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(header)) + header + data[8 + length:])


def write_model(folder, weights, dtype=torch.float32, drop=(), reshape=None, integer=None):
    os.makedirs(folder, exist_ok=True)
    tensors = {}
    for name, value in weights.items():
        if name in drop:
            continue
        value = value.to(dtype)
        if name == reshape:
            value = value.reshape(-1)[: value.numel() - 1].clone()
        if name == integer:
            value = value.numpy().astype(np.uint32)
        tensors["vad_16k." + name] = value
    write_safetensors(os.path.join(folder, "model.safetensors"), tensors)
    pad_header(os.path.join(folder, "model.safetensors"), WEIGHTS_BYTES)
    config = json.dumps({"model_type": "silero_vad", "sample_rate": 16000})
    with open(os.path.join(folder, "config.json"), "w") as f:
        f.write(config + " " * max(0, CONFIG_BYTES - len(config)))


def main():
    out = sys.argv[1]
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    gen = torch.Generator().manual_seed(1206)
    weights = random_weights(gen)
    audio = synthetic_audio(np.random.default_rng(7))
    aim_head(weights, audio)
    # Both sides compute with the weights as stored (float32).
    stored = {k: v.float().double() for k, v in weights.items()}
    probabilities = reference(stored, audio)
    write_model(os.path.join(out, "model"), weights)
    audio.tofile(os.path.join(out, "input.f32"))
    probabilities.tofile(os.path.join(out, "expected.f32"))
    silent = dict(weights)
    # What the head reads lies in [0, 1): a bias below minus its weights' sum keeps every window
    # under sigmoid(-20), whatever the audio.
    silent["final_conv.bias"] = -(weights["final_conv.weight"].abs().sum() + 20).reshape(1)
    write_model(os.path.join(out, "never-speech"), silent)
    write_model(os.path.join(out, "damaged", "missing-tensor"), weights, drop=("lstm.Wh",))
    write_model(os.path.join(out, "damaged", "wrong-shape"), weights, reshape="conv2.weight")
    write_model(os.path.join(out, "damaged", "integer-tensor"), weights, integer="conv3.bias")
    os.makedirs(os.path.join(out, "damaged", "no-weights"))
    with open(os.path.join(out, "damaged", "no-weights", "config.json"), "w") as f:
        json.dump({}, f)
    print("windows", len(probabilities), "min", probabilities.min(), "max", probabilities.max(),
          "above 0.5", int((probabilities > 0.5).sum()), "below 0.35", int((probabilities < 0.35).sum()))
    print(np.round(probabilities, 2))


if __name__ == "__main__":
    main()
