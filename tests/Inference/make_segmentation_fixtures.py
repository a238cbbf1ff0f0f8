#!/usr/bin/python3
"""Writes a random speaker-segmentation network (SincNet front end, four bidirectional LSTM layers,
two linear layers, a seven-class powerset classifier) with the network's own tensor names in
model.safetensors and, with an independent torch forward pass (float64) written from the published
architecture, what the C++ must reproduce:

  model/          the model folder
  chunk.f32       3 s of audio (tones and noise bursts); short.f32 an odd length of 1.2 s
  expected.f32    log-probabilities of the seven classes per frame for chunk.f32; short-expected.f32
  damaged/<case>  a missing LSTM direction, a wrong filter count
  onnx-model/onnx/model.onnx  the same weights as the network exported to ONNX by torch from the
                  published module layout: the filters computed in the graph from their learned
                  edges by matrix products, the band-pass convolution inside an If node on the
                  input's channel count, constant folding on; onnx-damaged/<case>/onnx/model.onnx
                  a cut file, a graph of three LSTM layers, and graphs of another structure
                  (activation slope, norm epsilon, pooling kernel, filter stride, LSTM hidden
                  size, another activation, LSTM weights made in the graph by an export without
                  constant folding); onnx-plain/ the filters in the graph without the branch;
                  onnx-open-channels/ the input's channel count left open

Usage: make_segmentation_fixtures.py <output folder>
"""
import json
import math
import os
import shutil
import sys

import numpy as np
import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from make_qwen3_fixtures import write_safetensors  # noqa: E402

torch.set_num_threads(2)
RATE, TAPS, STRIDE, PAIRS, HIDDEN = 16000, 251, 10, 40, 128


def random_weights(gen):
    def normal(*shape, scale):
        return torch.randn(*shape, generator=gen, dtype=torch.float64) * scale

    w = {
        "sincnet.wav_norm1d.weight": torch.tensor([0.9], dtype=torch.float64),
        "sincnet.wav_norm1d.bias": torch.tensor([0.05], dtype=torch.float64),
        # Learned edges: lower edges spread over the band, widths of 50-900 Hz.
        "sincnet.conv1d.0.filterbank.low_hz_": (torch.rand(PAIRS, 1, generator=gen, dtype=torch.float64) * 5000),
        "sincnet.conv1d.0.filterbank.band_hz_": (torch.rand(PAIRS, 1, generator=gen, dtype=torch.float64) * 850),
        "sincnet.conv1d.0.filterbank.n_": (2 * math.pi * torch.arange(-(TAPS // 2), 0, dtype=torch.float64) / RATE)[None, :],
        "sincnet.conv1d.0.filterbank.window_": (0.54 - 0.46 * torch.cos(2 * math.pi * torch.arange(TAPS, dtype=torch.float64) / TAPS))[: TAPS // 2],
        "sincnet.conv1d.1.weight": normal(60, 80, 5, scale=1 / math.sqrt(400)),
        "sincnet.conv1d.1.bias": normal(60, scale=0.1),
        "sincnet.conv1d.2.weight": normal(60, 60, 5, scale=1 / math.sqrt(300)),
        "sincnet.conv1d.2.bias": normal(60, scale=0.1),
    }
    for i, c in enumerate([80, 60, 60]):
        w[f"sincnet.norm1d.{i}.weight"] = 1 + normal(c, scale=0.2)
        w[f"sincnet.norm1d.{i}.bias"] = normal(c, scale=0.2)
    for layer in range(4):
        width = 60 if layer == 0 else 2 * HIDDEN
        for suffix in ("", "_reverse"):
            w[f"lstm.weight_ih_l{layer}{suffix}"] = normal(4 * HIDDEN, width, scale=1.2 / math.sqrt(width))
            w[f"lstm.weight_hh_l{layer}{suffix}"] = normal(4 * HIDDEN, HIDDEN, scale=1.2 / math.sqrt(HIDDEN))
            w[f"lstm.bias_ih_l{layer}{suffix}"] = normal(4 * HIDDEN, scale=0.1)
            w[f"lstm.bias_hh_l{layer}{suffix}"] = normal(4 * HIDDEN, scale=0.1)
    w["linear.0.weight"] = normal(HIDDEN, 2 * HIDDEN, scale=1.5 / math.sqrt(2 * HIDDEN))
    w["linear.0.bias"] = normal(HIDDEN, scale=0.1)
    w["linear.1.weight"] = normal(HIDDEN, HIDDEN, scale=1.5 / math.sqrt(HIDDEN))
    w["linear.1.bias"] = normal(HIDDEN, scale=0.1)
    w["classifier.weight"] = normal(7, HIDDEN, scale=12 / math.sqrt(HIDDEN))
    w["classifier.bias"] = torch.zeros(7, dtype=torch.float64)  # both aimed in aim_classifier
    return w


def sinc_filters(w):
    """80 band-pass filters: 40 cosine (even) halves, then 40 sine (odd) ones, each scaled by its
    band's width, from the learned lower edges and widths (at least 50 Hz up, 50 Hz wide)."""
    low = 50 + w["sincnet.conv1d.0.filterbank.low_hz_"].abs()
    high = torch.clamp(low + 50 + w["sincnet.conv1d.0.filterbank.band_hz_"].abs(), 50, RATE / 2)
    band = (high - low)[:, 0]
    n = w["sincnet.conv1d.0.filterbank.n_"]
    window = w["sincnet.conv1d.0.filterbank.window_"]
    cos_left = (torch.sin(high * n) - torch.sin(low * n)) / (n / 2) * window
    cos = torch.cat([cos_left, 2 * band[:, None], cos_left.flip(1)], dim=1) / (2 * band[:, None])
    sin_left = (torch.cos(low * n) - torch.cos(high * n)) / (n / 2) * window
    sin = torch.cat([sin_left, torch.zeros_like(band[:, None]), -sin_left.flip(1)], dim=1) / (2 * band[:, None])
    return torch.cat([cos, sin], dim=0)[:, None, :]  # [80, 1, 251]


def hidden(w, audio):
    """Everything before the classifier: [frames, 128]."""
    x = torch.from_numpy(audio.astype(np.float64))[None, None, :]
    x = F.instance_norm(x, weight=w["sincnet.wav_norm1d.weight"], bias=w["sincnet.wav_norm1d.bias"], eps=1e-5)
    x = F.conv1d(x, sinc_filters(w), stride=STRIDE).abs()
    x = F.leaky_relu(F.instance_norm(F.max_pool1d(x, 3, 3), weight=w["sincnet.norm1d.0.weight"],
                                     bias=w["sincnet.norm1d.0.bias"], eps=1e-5))
    for i in (1, 2):
        x = F.conv1d(x, w[f"sincnet.conv1d.{i}.weight"], w[f"sincnet.conv1d.{i}.bias"])
        x = F.leaky_relu(F.instance_norm(F.max_pool1d(x, 3, 3), weight=w[f"sincnet.norm1d.{i}.weight"],
                                         bias=w[f"sincnet.norm1d.{i}.bias"], eps=1e-5))
    lstm = torch.nn.LSTM(60, HIDDEN, num_layers=4, bidirectional=True, batch_first=True).double()
    lstm.load_state_dict({k[len("lstm."):]: v for k, v in w.items() if k.startswith("lstm.")})
    with torch.no_grad():
        y, _ = lstm(x.transpose(1, 2))
        y = F.leaky_relu(F.linear(y, w["linear.0.weight"], w["linear.0.bias"]))
        y = F.leaky_relu(F.linear(y, w["linear.1.weight"], w["linear.1.bias"]))
    return y[0]


def reference(w, audio):
    y = F.linear(hidden(w, audio), w["classifier.weight"], w["classifier.bias"])
    return F.log_softmax(y, dim=-1).numpy().astype(np.float32)


def aim_classifier(w, audio, gen):
    """Random weights leave the features nearly the same in every frame, so one class wins
    throughout. The classifier is aimed along the six directions in which the features vary most
    over `audio`, centred on their mean: frames then spread over all seven classes and the class
    changes as the audio does, so the tests see decisions."""
    h = hidden({k: v.float().double() for k, v in w.items()}, audio)
    _, _, directions = torch.linalg.svd(h - h.mean(0), full_matrices=False)
    weight = 10 * torch.randn(7, 6, generator=gen, dtype=torch.float64) @ directions[:6]
    w["classifier.weight"] = weight
    w["classifier.bias"] = -(h.mean(0) @ weight.float().double().T)


def audio_of(seconds, rng):
    t = np.arange(int(RATE * seconds)) / RATE
    a = 0.01 * rng.standard_normal(len(t))
    for start, end, freq in [(0.2, 0.9, 180.0), (1.0, 1.1, 900.0), (1.5, 2.6, 300.0)]:
        m = (t >= start) & (t < end)
        a[m] += 0.3 * np.sin(2 * np.pi * freq * t[m]) + 0.1 * rng.standard_normal(m.sum())
    return a.astype(np.float32)


def write_model(folder, weights, drop=(), replace=None):
    os.makedirs(folder, exist_ok=True)
    tensors = {k: v.float() for k, v in weights.items() if k not in drop}
    if replace:
        tensors.update(replace)
    write_safetensors(os.path.join(folder, "model.safetensors"), tensors)
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump({"model_type": "pyannet", "sample_rate": RATE, "num_classes": 7}, f)


@torch.jit._script_if_tracing
def conv_by_input_shape(waveform: torch.Tensor, filters: torch.Tensor, stride: int, as_conv1d: bool = True) -> torch.Tensor:
    """The band-pass convolution of the published filterbank encoder: scripted, so that torch's
    export keeps its test of the input's channel count as an ONNX If node around the convolution."""
    if waveform.ndim == 3:
        channels = waveform.shape[1]
        if channels == 1 and as_conv1d:
            return F.conv1d(waveform, filters, stride=stride)
        packed = F.conv1d(waveform.reshape(-1, 1, waveform.shape[-1]), filters, stride=stride)
        return packed.reshape(waveform.shape[:-1] + packed.shape[-2:])
    packed = F.conv1d(waveform.reshape(-1, 1, waveform.shape[-1]), filters, stride=stride)
    return packed.reshape(waveform.shape[:-1] + packed.shape[-2:])


class Filterbank(torch.nn.Module):
    """The learned band-pass filters, made in the graph as the published filterbank makes them:
    the edges times the time points by matrix products, cosine and sine halves built apart."""

    def __init__(self, w):
        super().__init__()
        p = "sincnet.conv1d.0.filterbank."
        self.low_hz_ = torch.nn.Parameter(w[p + "low_hz_"].float())
        self.band_hz_ = torch.nn.Parameter(w[p + "band_hz_"].float())
        self.register_buffer("n_", w[p + "n_"].float())
        self.register_buffer("window_", w[p + "window_"].float())

    def half(self, low, high, cosine: bool):
        band = (high - low)[:, 0]
        at_low = torch.matmul(low, self.n_)
        at_high = torch.matmul(high, self.n_)
        if cosine:
            left = ((torch.sin(at_high) - torch.sin(at_low)) / (self.n_ / 2)) * self.window_
            centre = 2 * band.view(-1, 1)
            right = torch.flip(left, dims=[1])
        else:
            left = ((torch.cos(at_low) - torch.cos(at_high)) / (self.n_ / 2)) * self.window_
            centre = torch.zeros_like(band.view(-1, 1))
            right = -torch.flip(left, dims=[1])
        filters = torch.cat([left, centre, right], dim=1) / (2 * band[:, None])
        return filters.view(PAIRS, 1, TAPS)

    def filters(self):
        low = 50 + torch.abs(self.low_hz_)
        high = torch.clamp(low + 50 + torch.abs(self.band_hz_), 50, RATE / 2)
        return torch.cat([self.half(low, high, True), self.half(low, high, False)], dim=0)


class Encoder(torch.nn.Module):
    def __init__(self, w, stride=STRIDE, branch=True):
        super().__init__()
        self.filterbank = Filterbank(w)
        self.stride, self.branch = stride, branch

    def forward(self, x):
        if self.branch:
            return conv_by_input_shape(x, self.filterbank.filters(), self.stride)
        return F.conv1d(x, self.filterbank.filters(), stride=self.stride)


class SegmentationNetwork(torch.nn.Module):
    """The network as a module with the published module names, for torch's own ONNX export.
    `change` makes a network of another structure with the same weights: another slope of the
    second activation, epsilon of the second instance norm, pooling kernel, filter stride, an ELU
    after the first linear layer, or the band-pass convolution outside a branch."""

    def __init__(self, w, layers=4, change=None):
        super().__init__()
        self.change = change or {}
        self.sincnet = torch.nn.Module()
        self.sincnet.wav_norm1d = torch.nn.InstanceNorm1d(1, affine=True)
        self.sincnet.conv1d = torch.nn.ModuleList([
            Encoder(w, self.change.get("stride", STRIDE), self.change.get("branch", True)),
            torch.nn.Conv1d(80, 60, 5), torch.nn.Conv1d(60, 60, 5)])
        self.sincnet.norm1d = torch.nn.ModuleList([
            torch.nn.InstanceNorm1d(c, affine=True, eps=self.change.get("eps", 1e-5) if i == 1 else 1e-5)
            for i, c in enumerate((80, 60, 60))])
        self.lstm = torch.nn.LSTM(60, HIDDEN, num_layers=layers, bidirectional=True, batch_first=True)
        self.linear = torch.nn.ModuleList([torch.nn.Linear(2 * HIDDEN, HIDDEN), torch.nn.Linear(HIDDEN, HIDDEN)])
        self.classifier = torch.nn.Linear(HIDDEN, 7)
        state = {k: v.float() for k, v in w.items() if not k.startswith("sincnet.conv1d.0.")}
        state = {k: v for k, v in state.items() if layers == 4 or not k.startswith("lstm.") or f"_l{layers}" not in k}
        missing = self.load_state_dict(state, strict=False)
        assert not missing.unexpected_keys, missing.unexpected_keys

    def forward(self, waveforms):
        x = self.sincnet.wav_norm1d(waveforms)
        x = self.sincnet.conv1d[0](x).abs()
        pool = self.change.get("pool", 3)
        for i in range(3):
            if i:
                x = self.sincnet.conv1d[i](x)
            slope = self.change.get("slope", 0.01) if i == 1 else 0.01
            x = F.leaky_relu(self.sincnet.norm1d[i](F.max_pool1d(x, pool, 3)), slope)
        y, _ = self.lstm(x.transpose(1, 2))
        for i, linear in enumerate(self.linear):
            y = F.elu(linear(y)) if i == 0 and self.change.get("elu") else F.leaky_relu(linear(y))
        return F.log_softmax(self.classifier(y), dim=-1)


def export_onnx(path, network, folding=True, open_channels=False):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    network.eval()
    axes = {0: "batch", 1: "channels", 2: "samples"} if open_channels else {0: "batch", 2: "samples"}
    # A short example suffices: the samples axis stays open.
    torch.onnx.export(network, torch.zeros(1, 1, RATE * 2), path, do_constant_folding=folding, opset_version=14,
                      input_names=["input_values"], output_names=["logits"],
                      dynamic_axes={"input_values": axes, "logits": {0: "batch", 1: "frames"}})


def other_structures(out, weights):
    """Files of the same weights whose structure differs from the network's, each refused by what
    differs: onnx-damaged/<case>/onnx/model.onnx."""
    def path(case):
        return os.path.join(out, "onnx-damaged", case, "onnx", "model.onnx")
    for case, change in (("slope", {"slope": 0.2}), ("epsilon", {"eps": 1e-3}), ("pool", {"pool": 4}),
                         ("stride", {"stride": 12}), ("activation", {"elu": True})):
        export_onnx(path(case), SegmentationNetwork(weights, change=change))
    export_onnx(path("unfolded"), SegmentationNetwork(weights), folding=False)
    # Another hidden size written into the first LSTM layer (129 is as long as 128 in the encoding).
    with open(os.path.join(out, "onnx-model", "onnx", "model.onnx"), "rb") as f:
        whole = f.read()
    attribute = b"\x0bhidden_size\x18\x80\x01"
    assert attribute in whole
    os.makedirs(os.path.dirname(path("hidden-size")))
    with open(path("hidden-size"), "wb") as f:
        f.write(whole.replace(attribute, b"\x0bhidden_size\x18\x81\x01", 1))


def main():
    out = sys.argv[1]
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    gen = torch.Generator().manual_seed(2203)
    weights = random_weights(gen)
    rng = np.random.default_rng(11)
    audios = {name: audio_of(seconds, rng) for name, seconds in (("chunk", 3.0), ("short", 1.2 + 7 / RATE))}
    aim_classifier(weights, audios["chunk"], gen)
    stored = {k: v.float().double() for k, v in weights.items()}
    write_model(os.path.join(out, "model"), weights)
    for name, audio in audios.items():
        audio.tofile(os.path.join(out, f"{name}.f32"))
        expected = reference(stored, audio)
        expected.tofile(os.path.join(out, "expected.f32" if name == "chunk" else "short-expected.f32"))
        top = np.sort(expected, axis=1)
        print(name, expected.shape, "classes chosen", np.bincount(expected.argmax(1), minlength=7),
              "class changes", int((np.diff(expected.argmax(1)) != 0).sum()),
              "smallest margin", float((top[:, -1] - top[:, -2]).min()))
    write_model(os.path.join(out, "damaged", "missing-direction"), weights, drop=("lstm.weight_hh_l2_reverse",))
    write_model(os.path.join(out, "damaged", "wrong-filters"), weights,
                replace={"sincnet.conv1d.0.filterbank.low_hz_": torch.zeros(32, 1)})
    export_onnx(os.path.join(out, "onnx-model", "onnx", "model.onnx"), SegmentationNetwork(weights))
    # The input's channel count left open, so that only the one channel given decides the branch.
    export_onnx(os.path.join(out, "onnx-open-channels", "onnx", "model.onnx"), SegmentationNetwork(weights),
                open_channels=True)
    # The filters made in the graph and convolved outside any branch.
    export_onnx(os.path.join(out, "onnx-plain", "onnx", "model.onnx"),
                SegmentationNetwork(weights, change={"branch": False}))
    with open(os.path.join(out, "onnx-model", "onnx", "model.onnx"), "rb") as f:
        whole = f.read()
    cut = os.path.join(out, "onnx-damaged", "cut", "onnx", "model.onnx")
    os.makedirs(os.path.dirname(cut))
    with open(cut, "wb") as f:
        f.write(whole[: len(whole) * 2 // 3])
    export_onnx(os.path.join(out, "onnx-damaged", "three-layers", "onnx", "model.onnx"),
                SegmentationNetwork(weights, layers=3))
    other_structures(out, weights)


if __name__ == "__main__":
    main()
