#!/usr/bin/python3
"""Writes a random speaker-embedding network of the WeSpeaker ResNet34 kind (its real size, the
network's own tensor names, batch norms with running statistics) in model.safetensors and, with an
independent forward pass (numpy filter-bank front end, torch network, float64) written from the
published architecture, what the C++ must reproduce:

  model/              the model folder
  voice.f32           2 s of audio (tones and noise); short.f32 0.31 s
  features.f32        the filter-bank features of voice.f32, [frames][80]
  expected.f32        the 256 numbers of voice.f32; short-expected.f32 those of short.f32
  damaged/<case>      a missing batch norm statistic, a projection of the wrong width
  onnx-model/voxceleb_resnet34_LM.onnx   the same network exported to ONNX by torch (features in,
                      batch norms folded into the convolutions, as the public export has them);
  onnx-unfolded/...   the same with the batch norms left as nodes of their own;
  onnx-damaged/cut/   a file cut short; onnx-damaged/other-network/ a small network of another kind;
                      onnx-damaged/activation|stride|mean/ the same weights in a network of
                      another structure (an ELU for a ReLU, a stride of 3 for 2, a mean vector
                      subtracted after the projection)

Usage: make_embedding_fixtures.py <output folder>
"""
import copy
import json
import math
import os
import shutil
import sys

import numpy as np
import torch
import torch.nn as nn
import torch.nn.functional as F

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from make_qwen3_fixtures import write_safetensors  # noqa: E402

torch.set_num_threads(2)
RATE, BINS = 16000, 80


def fbank(audio):
    """Log mel filter-bank energies as speech toolkits compute them: 25 ms frames every 10 ms,
    16-bit scale, mean removed, pre-emphasis 0.97, Hamming window, 512-point power spectrum,
    80 triangular filters on the 1127 ln(1 + f/700) scale from 20 Hz to 8 kHz; then each band's
    mean over the stretch removed."""
    x = audio.astype(np.float64) * 32768.0
    count = 1 + (len(x) - 400) // 160
    frames = np.stack([x[i * 160:i * 160 + 400] for i in range(count)])
    frames = frames - frames.mean(axis=1, keepdims=True)
    frames = np.concatenate([frames[:, :1] * (1 - 0.97), frames[:, 1:] - 0.97 * frames[:, :-1]], axis=1)
    frames = frames * (0.54 - 0.46 * np.cos(2 * np.pi * np.arange(400) / 399))
    power = np.abs(np.fft.rfft(frames, n=512, axis=1)) ** 2
    mel = lambda f: 1127.0 * np.log(1 + f / 700.0)
    lo, hi = mel(20.0), mel(8000.0)
    delta = (hi - lo) / (BINS + 1)
    bins = mel(np.arange(256) * RATE / 512)
    banks = np.zeros((BINS, 256))
    for b in range(BINS):
        left, centre, right = lo + b * delta, lo + (b + 1) * delta, lo + (b + 2) * delta
        up = (bins > left) & (bins <= centre)
        down = (bins > centre) & (bins < right)
        banks[b, up] = (bins[up] - left) / (centre - left)
        banks[b, down] = (right - bins[down]) / (right - centre)
    energies = np.log(np.maximum(power[:, :256] @ banks.T, np.finfo(np.float32).eps))
    return energies - energies.mean(axis=0, keepdims=True)


class BasicBlock(nn.Module):
    def __init__(self, cin, cout, stride):
        super().__init__()
        self.conv1 = nn.Conv2d(cin, cout, 3, stride, 1, bias=False)
        self.bn1 = nn.BatchNorm2d(cout)
        self.conv2 = nn.Conv2d(cout, cout, 3, 1, 1, bias=False)
        self.bn2 = nn.BatchNorm2d(cout)
        self.shortcut = nn.Sequential()
        if stride != 1 or cin != cout:
            self.shortcut = nn.Sequential(nn.Conv2d(cin, cout, 1, stride, bias=False), nn.BatchNorm2d(cout))

    activation = staticmethod(F.relu)

    def forward(self, x):
        y = self.activation(self.bn1(self.conv1(x)))
        return F.relu(self.bn2(self.conv2(y)) + self.shortcut(x))


class ResNet34(nn.Module):
    def __init__(self):
        super().__init__()
        self.conv1 = nn.Conv2d(1, 32, 3, 1, 1, bias=False)
        self.bn1 = nn.BatchNorm2d(32)
        cin = 32
        for stage, (count, cout) in enumerate(zip([3, 4, 6, 3], [32, 64, 128, 256])):
            blocks = []
            for i in range(count):
                blocks.append(BasicBlock(cin, cout, 2 if i == 0 and stage > 0 else 1))
                cin = cout
            setattr(self, f"layer{stage + 1}", nn.Sequential(*blocks))
        self.seg_1 = nn.Linear(256 * 10 * 2, 256)

    def forward(self, feats):  # [frames, 80]
        x = F.relu(self.bn1(self.conv1(feats.T[None, None])))
        for stage in range(4):
            x = getattr(self, f"layer{stage + 1}")(x)
        x = x.reshape(1, -1, x.shape[-1])
        stats = torch.cat([x.mean(-1), torch.sqrt(x.var(-1) + 1e-7)], dim=1)
        return self.seg_1(stats)[0]


def randomize(model, gen):
    with torch.no_grad():
        for name, p in model.named_parameters():
            if "conv" in name or "shortcut.0" in name:
                fan_in = p[0].numel()
                p.copy_(torch.randn(p.shape, generator=gen, dtype=p.dtype) * math.sqrt(1.0 / fan_in))
            elif name.endswith("weight") and p.dim() == 1:
                p.copy_(1 + 0.1 * torch.randn(p.shape, generator=gen, dtype=p.dtype))
            else:
                p.copy_(0.1 * torch.randn(p.shape, generator=gen, dtype=p.dtype))
        for name, b in model.named_buffers():
            if name.endswith("running_mean"):
                b.copy_(0.1 * torch.randn(b.shape, generator=gen, dtype=b.dtype))
            elif name.endswith("running_var"):
                b.copy_(0.5 + torch.rand(b.shape, generator=gen, dtype=b.dtype))


def audio_of(seconds, rng):
    t = np.arange(int(RATE * seconds)) / RATE
    a = 0.02 * rng.standard_normal(len(t))
    a += 0.2 * np.sin(2 * np.pi * 170 * t) * (1 + np.sin(2 * np.pi * 3 * t))
    return a.astype(np.float32)


def write_model(folder, tensors):
    os.makedirs(folder, exist_ok=True)
    write_safetensors(os.path.join(folder, "model.safetensors"), tensors)
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump({"model_type": "wespeaker_resnet34", "embedding_dim": 256, "sample_rate": RATE}, f)


class Exported(nn.Module):
    """Filter-bank features [batch, frames, 80] in, embeddings out: the published export's interface."""

    def __init__(self, resnet, mean=None):
        super().__init__()
        self.resnet = resnet
        self.mean = mean  # a vector subtracted from the embedding: a network of another structure

    def forward(self, feats):
        r = self.resnet
        x = F.relu(r.bn1(r.conv1(feats.permute(0, 2, 1).unsqueeze(1))))
        for stage in range(4):
            x = getattr(r, f"layer{stage + 1}")(x)
        x = x.reshape(x.shape[0], -1, x.shape[-1])
        stats = torch.cat([x.mean(-1), torch.sqrt(x.var(-1) + 1e-7)], dim=1)
        embedding = r.seg_1(stats)
        return embedding if self.mean is None else embedding - self.mean


def export_onnx(path, model, training=torch.onnx.TrainingMode.EVAL, change=None):
    """`change` exports a network of another structure with the same weights: an ELU in place of
    a ReLU, a mean vector subtracted after the projection."""
    change = change or {}
    os.makedirs(os.path.dirname(path), exist_ok=True)
    resnet = copy.deepcopy(model).float()
    if change.get("elu"):
        resnet.layer3[1].activation = F.elu
    mean = 0.1 * torch.ones(256) if change.get("mean") else None
    network = Exported(resnet, mean).eval()
    torch.onnx.export(network, torch.zeros(1, 200, BINS), path, do_constant_folding=training == torch.onnx.TrainingMode.EVAL,
                      opset_version=14, training=training, input_names=["feats"], output_names=["embs"],
                      dynamic_axes={"feats": {0: "batch", 1: "frames"}, "embs": {0: "batch"}})


def main():
    out = sys.argv[1]
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    model = ResNet34().double()
    randomize(model, torch.Generator().manual_seed(3107))
    model.eval()
    # Both sides compute with the weights as stored (float32); batch norm's step counters are no
    # weights and are left out.
    tensors = {}
    for name, value in model.state_dict().items():
        if name.endswith("num_batches_tracked"):
            continue
        value.copy_(value.float().double())
        tensors["resnet." + name] = value.float()
    write_model(os.path.join(out, "model"), tensors)
    rng = np.random.default_rng(5)
    for name, seconds in (("voice", 2.0), ("short", 0.31)):
        audio = audio_of(seconds, rng)
        audio.tofile(os.path.join(out, f"{name}.f32"))
        feats = fbank(audio)
        if name == "voice":
            feats.astype(np.float32).tofile(os.path.join(out, "features.f32"))
        with torch.no_grad():
            embedding = model(torch.from_numpy(feats)).numpy().astype(np.float32)
        embedding.tofile(os.path.join(out, "expected.f32" if name == "voice" else "short-expected.f32"))
        print(name, feats.shape, "embedding norm", float(np.linalg.norm(embedding)), "max", float(np.abs(embedding).max()))
    missing = dict(tensors)
    del missing["resnet.layer3.2.bn1.running_var"]
    write_model(os.path.join(out, "damaged", "missing-statistic"), missing)
    wrong = dict(tensors)
    wrong["resnet.seg_1.weight"] = torch.zeros(256, 4096)
    write_model(os.path.join(out, "damaged", "wrong-projection"), wrong)
    onnx_path = os.path.join(out, "onnx-model", "voxceleb_resnet34_LM.onnx")
    export_onnx(onnx_path, model)
    export_onnx(os.path.join(out, "onnx-unfolded", "voxceleb_resnet34_LM.onnx"), model, torch.onnx.TrainingMode.PRESERVE)
    for case, change in (("activation", {"elu": True}), ("mean", {"mean": True})):
        export_onnx(os.path.join(out, "onnx-damaged", case, "voxceleb_resnet34_LM.onnx"), model, change=change)
    with open(onnx_path, "rb") as f:
        whole = f.read()
    # The first convolution of stride 2 (the second stage's first) given stride 3: a stride the
    # projection's width would not allow torch to export, written into the file (same length).
    strides = b"\x07strides@\x02@\x02"
    assert strides in whole
    os.makedirs(os.path.join(out, "onnx-damaged", "stride"))
    with open(os.path.join(out, "onnx-damaged", "stride", "voxceleb_resnet34_LM.onnx"), "wb") as f:
        f.write(whole.replace(strides, b"\x07strides@\x03@\x03", 1))
    os.makedirs(os.path.join(out, "onnx-damaged", "cut"))
    os.makedirs(os.path.join(out, "onnx-damaged", "other-network"))
    with open(os.path.join(out, "onnx-damaged", "cut", "voxceleb_resnet34_LM.onnx"), "wb") as f:
        f.write(whole[: len(whole) // 2])
    other = nn.Sequential(nn.Conv1d(BINS, 16, 3), nn.ReLU(), nn.Flatten(), nn.Linear(16 * 8, 4)).eval()
    torch.onnx.export(other, torch.zeros(1, BINS, 10), os.path.join(out, "onnx-damaged", "other-network", "model.onnx"),
                      opset_version=14)


if __name__ == "__main__":
    main()
