#!/usr/bin/python3
"""Writes a tiny random Parakeet TDT model in the layout of the MLX model-hub repositories
(config.json in the NeMo layout, model.safetensors with channels-last convolutions and the LSTM as
Wx / Wh / bias) and, with an independent forward pass in torch (float64) written from the
published architecture (NeMo's log-mel front end, FastConformer with relative-position attention,
LSTM prediction network, joint network, token-and-duration greedy decoding), what the C++ must
reproduce:

  model/               the model folder
  speech.f32           3.37 s of speech-like audio (voiced tones with pitch glides, noise bursts)
  mel.f32              its log-mel features, time-major [frames][128], normalised per bin
  encoded.f32          the encoder's output [frames / 8][width]
  steps.f32            prediction-network outputs after the start and the tokens of steps.json,
                       then the joint's logits of encoder frame 3 with each
  expected.json        greedy tokens (id, frame, duration) of speech.f32, of 1 s of silence and of
                       0.1 s of speech, and the text of the first
  damaged/<case>/      folders a loader must refuse

Usage: make_parakeet_fixtures.py <output folder>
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
from decoder_fixtures import write_safetensors  # noqa: E402

torch.set_num_threads(2)
D = torch.float64

MELS, NFFT, WIN, HOP, RATE = 128, 512, 400, 160, 16000
WIDTH, HEADS, LAYERS, FFN, SUB, KERNEL = 64, 4, 2, 256, 16, 9
VOCAB, PRED, PRED_LAYERS, JOINT = 40, 32, 2, 48
DURATIONS = [0, 1, 2, 3, 4]
MAX_SYMBOLS = 10
TIE = [7, 8]  # the near-tie model's two tokens

VOCABULARY = ["<unk>"] + ["\u2581" + w for w in ["the", "a", "meet", "ing", "we", "to", "day", "plan", "s"]] + \
    [c for c in "abcdefghijklmnopqrstuvwxyz"] + ["\u2581", "'s", "\u2581ok", "ed"]
assert len(VOCABULARY) == VOCAB


def config():
    return {
        "target": "nemo.collections.asr.models.rnnt_bpe_models.EncDecRNNTBPEModel",
        "preprocessor": {"sample_rate": RATE, "normalize": "per_feature", "window_size": 0.025,
                         "window_stride": 0.01, "window": "hann", "features": MELS, "n_fft": NFFT,
                         "log": True, "frame_splicing": 1, "dither": 1e-05, "pad_to": 0, "pad_value": 0.0},
        "encoder": {"feat_in": MELS, "n_layers": LAYERS, "d_model": WIDTH, "subsampling": "dw_striding",
                    "subsampling_factor": 8, "subsampling_conv_channels": SUB, "causal_downsampling": False,
                    "ff_expansion_factor": FFN // WIDTH, "self_attention_model": "rel_pos", "n_heads": HEADS,
                    "att_context_size": [-1, -1], "xscaling": True, "untie_biases": True,
                    "pos_emb_max_len": 5000, "conv_kernel_size": KERNEL, "conv_norm_type": "batch_norm",
                    "use_bias": True},
        "decoder": {"blank_as_pad": True, "vocab_size": VOCAB,
                    "prednet": {"pred_hidden": PRED, "pred_rnn_layers": PRED_LAYERS}},
        "joint": {"num_classes": VOCAB, "vocabulary": VOCABULARY, "num_extra_outputs": len(DURATIONS),
                  "jointnet": {"joint_hidden": JOINT, "activation": "relu", "encoder_hidden": WIDTH,
                               "pred_hidden": PRED}},
        "decoding": {"model_type": "tdt", "durations": DURATIONS, "greedy": {"max_symbols": MAX_SYMBOLS}},
    }


def random_weights(gen):
    """Weights in torch's own layouts (NeMo's), keyed by the checkpoint's names."""
    def normal(*shape, scale):
        return torch.randn(*shape, generator=gen, dtype=D) * scale

    def uniform(*shape, lo, hi):
        return lo + (hi - lo) * torch.rand(*shape, generator=gen, dtype=D)

    w = {}
    p = "encoder.pre_encode."
    w[p + "conv.0.weight"] = normal(SUB, 1, 3, 3, scale=0.5)
    w[p + "conv.0.bias"] = normal(SUB, scale=0.1)
    for i in (2, 5):
        w[p + f"conv.{i}.weight"] = normal(SUB, 1, 3, 3, scale=0.5)
        w[p + f"conv.{i}.bias"] = normal(SUB, scale=0.1)
        w[p + f"conv.{i + 1}.weight"] = normal(SUB, SUB, 1, 1, scale=1.0 / math.sqrt(SUB))
        w[p + f"conv.{i + 1}.bias"] = normal(SUB, scale=0.1)
    freq = MELS // 8
    w[p + "out.weight"] = normal(WIDTH, SUB * freq, scale=1.0 / math.sqrt(SUB * freq))
    w[p + "out.bias"] = normal(WIDTH, scale=0.1)
    hd = WIDTH // HEADS
    for layer in range(LAYERS):
        p = f"encoder.layers.{layer}."
        for norm in ("norm_feed_forward1", "norm_self_att", "norm_conv", "norm_feed_forward2", "norm_out"):
            w[p + norm + ".weight"] = uniform(WIDTH, lo=0.7, hi=1.3)
            w[p + norm + ".bias"] = normal(WIDTH, scale=0.1)
        for ff in ("feed_forward1", "feed_forward2"):
            w[p + ff + ".linear1.weight"] = normal(FFN, WIDTH, scale=1.0 / math.sqrt(WIDTH))
            w[p + ff + ".linear1.bias"] = normal(FFN, scale=0.1)
            w[p + ff + ".linear2.weight"] = normal(WIDTH, FFN, scale=1.0 / math.sqrt(FFN))
            w[p + ff + ".linear2.bias"] = normal(WIDTH, scale=0.1)
        for lin in ("linear_q", "linear_k", "linear_v", "linear_out"):
            w[p + "self_attn." + lin + ".weight"] = normal(WIDTH, WIDTH, scale=1.0 / math.sqrt(WIDTH))
            w[p + "self_attn." + lin + ".bias"] = normal(WIDTH, scale=0.1)
        w[p + "self_attn.linear_pos.weight"] = normal(WIDTH, WIDTH, scale=1.0 / math.sqrt(WIDTH))
        w[p + "self_attn.pos_bias_u"] = normal(HEADS, hd, scale=0.3)
        w[p + "self_attn.pos_bias_v"] = normal(HEADS, hd, scale=0.3)
        w[p + "conv.pointwise_conv1.weight"] = normal(2 * WIDTH, WIDTH, 1, scale=1.0 / math.sqrt(WIDTH))
        w[p + "conv.pointwise_conv1.bias"] = normal(2 * WIDTH, scale=0.1)
        w[p + "conv.depthwise_conv.weight"] = normal(WIDTH, 1, KERNEL, scale=1.0 / math.sqrt(KERNEL))
        w[p + "conv.depthwise_conv.bias"] = normal(WIDTH, scale=0.1)
        w[p + "conv.batch_norm.weight"] = uniform(WIDTH, lo=0.7, hi=1.3)
        w[p + "conv.batch_norm.bias"] = normal(WIDTH, scale=0.1)
        w[p + "conv.batch_norm.running_mean"] = normal(WIDTH, scale=0.2)
        w[p + "conv.batch_norm.running_var"] = uniform(WIDTH, lo=0.5, hi=1.5)
        w[p + "conv.pointwise_conv2.weight"] = normal(WIDTH, WIDTH, 1, scale=1.0 / math.sqrt(WIDTH))
        w[p + "conv.pointwise_conv2.bias"] = normal(WIDTH, scale=0.1)
    w["decoder.prediction.embed.weight"] = normal(VOCAB + 1, PRED, scale=1.0)
    w["decoder.prediction.embed.weight"][VOCAB] = 0.0  # the blank pads
    for layer in range(PRED_LAYERS):
        p = f"decoder.prediction.dec_rnn.lstm.{layer}."
        w[p + "weight_ih"] = normal(4 * PRED, PRED, scale=1.5 / math.sqrt(PRED))
        w[p + "weight_hh"] = normal(4 * PRED, PRED, scale=1.0 / math.sqrt(PRED))
        w[p + "bias_ih"] = normal(4 * PRED, scale=0.2)
        w[p + "bias_hh"] = normal(4 * PRED, scale=0.2)
    w["joint.enc.weight"] = normal(JOINT, WIDTH, scale=1.0 / math.sqrt(WIDTH))
    w["joint.enc.bias"] = normal(JOINT, scale=0.1)
    w["joint.pred.weight"] = normal(JOINT, PRED, scale=3.0 / math.sqrt(PRED))
    w["joint.pred.bias"] = normal(JOINT, scale=0.1)
    w["joint.joint_net.2.weight"] = normal(VOCAB + 1 + len(DURATIONS), JOINT, scale=2.0 / math.sqrt(JOINT))
    bias = normal(VOCAB + 1 + len(DURATIONS), scale=0.3)
    bias[VOCAB] += 1.5  # blank often enough for a realistic mix of blanks and tokens
    bias[VOCAB + 1] -= 1.0  # and steps that stay on their frame rarer than those that move on
    w["joint.joint_net.2.bias"] = bias
    return w


def checkpoint(w):
    """The MLX repositories' layout: convolutions channels-last, each LSTM layer as Wx, Wh, bias."""
    out = {}
    for name, t in w.items():
        if ".dec_rnn.lstm." in name:
            continue
        if t.dim() == 4:  # Conv2d [out, in, kh, kw] -> [out, kh, kw, in]
            t = t.permute(0, 2, 3, 1)
        elif t.dim() == 3:  # Conv1d [out, in, k] -> [out, k, in]
            t = t.permute(0, 2, 1)
        out[name] = t
    for layer in range(PRED_LAYERS):
        p = f"decoder.prediction.dec_rnn.lstm.{layer}."
        out[p + "Wx"] = w[p + "weight_ih"]
        out[p + "Wh"] = w[p + "weight_hh"]
        out[p + "bias"] = w[p + "bias_ih"] + w[p + "bias_hh"]
    return {k: v.to(torch.float32).contiguous() for k, v in out.items()}


# ---- the front end, as NeMo computes it for these models -------------------------------------

def hz_to_mel(f):
    f = np.asarray(f, dtype=np.float64)
    lin = f * 3.0 / 200.0
    return np.where(f >= 1000.0, 15.0 + np.log(np.maximum(f, 1e-10) / 1000.0) / (np.log(6.4) / 27.0), lin)


def mel_to_hz(m):
    m = np.asarray(m, dtype=np.float64)
    lin = m * 200.0 / 3.0
    return np.where(m >= 15.0, 1000.0 * np.exp((np.log(6.4) / 27.0) * (m - 15.0)), lin)


def slaney_filters():
    fft_freqs = np.linspace(0, RATE / 2, NFFT // 2 + 1)
    points = mel_to_hz(np.linspace(hz_to_mel(0.0), hz_to_mel(RATE / 2), MELS + 2))
    fb = np.zeros((MELS, NFFT // 2 + 1))
    for m in range(MELS):
        lower = (fft_freqs - points[m]) / (points[m + 1] - points[m])
        upper = (points[m + 2] - fft_freqs) / (points[m + 2] - points[m + 1])
        fb[m] = np.maximum(0, np.minimum(lower, upper)) * 2.0 / (points[m + 2] - points[m])
    return torch.tensor(fb, dtype=D)


def log_mel(audio, guard=2.0 ** -24):
    x = torch.tensor(audio, dtype=D)
    x = torch.cat([x[:1], x[1:] - 0.97 * x[:-1]])
    window = torch.hann_window(WIN, periodic=False, dtype=D)
    spec = torch.stft(x, n_fft=NFFT, hop_length=HOP, win_length=WIN, window=window, center=True,
                      pad_mode="constant", return_complex=True)
    power = spec.abs() ** 2  # [bins, frames]
    mel = torch.log(slaney_filters() @ power + guard)  # [mels, frames]
    frames = mel.shape[1]
    mean = mel.mean(dim=1, keepdim=True)
    std = torch.sqrt(((mel - mean) ** 2).sum(dim=1, keepdim=True) / (frames - 1)) if frames > 1 \
        else torch.zeros_like(mean)
    return ((mel - mean) / (std + 1e-5)).T.contiguous()  # [frames, mels]


# ---- the encoder -------------------------------------------------------------------------------

def layer_norm(x, w, p):
    return F.layer_norm(x, (x.shape[-1],), w[p + ".weight"], w[p + ".bias"], eps=1e-5)


def subsample(w, mel):
    p = "encoder.pre_encode."
    x = mel[None, None]
    x = F.conv2d(x, w[p + "conv.0.weight"], w[p + "conv.0.bias"], stride=2, padding=1).relu()
    for i in (2, 5):
        x = F.conv2d(x, w[p + f"conv.{i}.weight"], w[p + f"conv.{i}.bias"], stride=2, padding=1, groups=SUB)
        x = F.conv2d(x, w[p + f"conv.{i + 1}.weight"], w[p + f"conv.{i + 1}.bias"]).relu()
    _, c, t, f = x.shape
    x = x[0].permute(1, 0, 2).reshape(t, c * f)
    return x @ w[p + "out.weight"].T + w[p + "out.bias"]


def sinusoids(positions):
    div = torch.exp(torch.arange(0, WIDTH, 2, dtype=D) * -(math.log(10000.0) / WIDTH))
    pe = torch.zeros(len(positions), WIDTH, dtype=D)
    pe[:, 0::2] = torch.sin(positions[:, None] * div)
    pe[:, 1::2] = torch.cos(positions[:, None] * div)
    return pe


def rel_attention(w, p, x):
    T = x.shape[0]
    hd = WIDTH // HEADS
    lin = lambda n, v: v @ w[p + n + ".weight"].T + w[p + n + ".bias"]
    q = lin("linear_q", x).view(T, HEADS, hd)
    k = lin("linear_k", x).view(T, HEADS, hd)
    v = lin("linear_v", x).view(T, HEADS, hd)
    # The score of query i and key j sees the embedding of their distance i - j.
    distance = torch.arange(T, dtype=D)[:, None] - torch.arange(T, dtype=D)[None, :]
    pos = (sinusoids(distance.reshape(-1)) @ w[p + "linear_pos.weight"].T).view(T, T, HEADS, hd)
    ac = torch.einsum("ihd,jhd->hij", q + w[p + "pos_bias_u"], k)
    bd = torch.einsum("ihd,ijhd->hij", q + w[p + "pos_bias_v"], pos)
    attn = torch.softmax((ac + bd) / math.sqrt(hd), dim=-1)
    out = torch.einsum("hij,jhd->ihd", attn, v).reshape(T, WIDTH)
    return lin("linear_out", out)


def conv_module(w, p, x):
    y = x @ w[p + "pointwise_conv1.weight"][:, :, 0].T + w[p + "pointwise_conv1.bias"]
    y = y[:, :WIDTH] * torch.sigmoid(y[:, WIDTH:])
    y = F.conv1d(y.T[None], w[p + "depthwise_conv.weight"], w[p + "depthwise_conv.bias"],
                 padding=(KERNEL - 1) // 2, groups=WIDTH)[0].T
    y = (y - w[p + "batch_norm.running_mean"]) / torch.sqrt(w[p + "batch_norm.running_var"] + 1e-5)
    y = y * w[p + "batch_norm.weight"] + w[p + "batch_norm.bias"]
    y = F.silu(y)
    return y @ w[p + "pointwise_conv2.weight"][:, :, 0].T + w[p + "pointwise_conv2.bias"]


def feed_forward(w, p, x):
    h = F.silu(x @ w[p + ".linear1.weight"].T + w[p + ".linear1.bias"])
    return h @ w[p + ".linear2.weight"].T + w[p + ".linear2.bias"]


def encode(w, mel):
    x = subsample(w, mel) * math.sqrt(WIDTH)
    for layer in range(LAYERS):
        p = f"encoder.layers.{layer}."
        x = x + 0.5 * feed_forward(w, p + "feed_forward1", layer_norm(x, w, p + "norm_feed_forward1"))
        x = x + rel_attention(w, p + "self_attn.", layer_norm(x, w, p + "norm_self_att"))
        x = x + conv_module(w, p + "conv.", layer_norm(x, w, p + "norm_conv"))
        x = x + 0.5 * feed_forward(w, p + "feed_forward2", layer_norm(x, w, p + "norm_feed_forward2"))
        x = layer_norm(x, w, p + "norm_out")
    return x


# ---- the prediction and joint networks, greedy token-and-duration decoding ---------------------

def predict(w, token, state):
    """One step of the prediction network; token None is the start (the blank's zero embedding)."""
    x = torch.zeros(PRED, dtype=D) if token is None else w["decoder.prediction.embed.weight"][token]
    h, c = state
    h, c = list(h), list(c)
    for layer in range(PRED_LAYERS):
        p = f"decoder.prediction.dec_rnn.lstm.{layer}."
        gates = w[p + "weight_ih"] @ x + w[p + "bias_ih"] + w[p + "weight_hh"] @ h[layer] + w[p + "bias_hh"]
        i, f, g, o = gates.split(PRED)
        c[layer] = torch.sigmoid(f) * c[layer] + torch.sigmoid(i) * torch.tanh(g)
        h[layer] = torch.sigmoid(o) * torch.tanh(c[layer])
        x = h[layer]
    return x, (h, c)


def joint(w, enc, pred):
    hidden = (enc @ w["joint.enc.weight"].T + w["joint.enc.bias"]) + (pred @ w["joint.pred.weight"].T + w["joint.pred.bias"])
    return hidden.relu() @ w["joint.joint_net.2.weight"].T + w["joint.joint_net.2.bias"]


def greedy(w, encoded):
    """NeMo's greedy TDT loop: at frame t, emit until a step moves on; a blank emits nothing."""
    zero = [torch.zeros(PRED, dtype=D) for _ in range(PRED_LAYERS)]
    state = (zero, list(zero))
    last = None
    pred, next_state = predict(w, last, state)
    tokens = []
    t, T = 0, encoded.shape[0]
    while t < T:
        symbols = 0
        need_loop = True
        while need_loop and symbols < MAX_SYMBOLS:
            logits = joint(w, encoded[t], pred)
            k = int(torch.argmax(logits[:VOCAB + 1]))
            d = DURATIONS[int(torch.argmax(logits[VOCAB + 1:]))]
            if k != VOCAB:
                tokens.append([k, t, d])
                state = next_state
                pred, next_state = predict(w, k, state)
            elif d == 0:
                d = 1  # a blank always moves on
            symbols += 1
            t += d
            need_loop = d == 0
        if symbols == MAX_SYMBOLS and need_loop:
            t += 1
    return tokens


def text_of(tokens):
    return "".join(VOCABULARY[k] for k, _, _ in tokens).replace("\u2581", " ").strip()


def speech_like(seconds, seed):
    rng = np.random.default_rng(seed)
    n = int(seconds * RATE)
    t = np.arange(n) / RATE
    audio = 0.003 * rng.standard_normal(n)
    pos = 0
    while pos < n:
        length = int(rng.uniform(0.12, 0.35) * RATE)
        end = min(n, pos + length)
        seg = t[pos:end] - t[pos]
        f0 = rng.uniform(100, 220) * (1 + 0.3 * seg)
        phase = 2 * np.pi * np.cumsum(f0) / RATE
        voice = sum(np.sin(h * phase) / h for h in range(1, 6)) * 0.2
        if rng.random() < 0.3:
            voice = rng.standard_normal(end - pos) * 0.05
        audio[pos:end] += voice * np.hanning(end - pos)
        pos = end + int(rng.uniform(0.02, 0.15) * RATE)
    return audio.astype(np.float32)


def save(path, array):
    np.ascontiguousarray(np.asarray(array, dtype=np.float32)).tofile(path)


def write_model(folder, w, cfg):
    os.makedirs(folder, exist_ok=True)
    write_safetensors(os.path.join(folder, "model.safetensors"), checkpoint(w))
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump(cfg, f, ensure_ascii=False, indent=1)


def main():
    out = sys.argv[1]
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    gen = torch.Generator().manual_seed(24)
    w = random_weights(gen)
    cfg = config()
    write_model(os.path.join(out, "model"), w, cfg)

    speech = speech_like(3.37, 5)
    save(os.path.join(out, "speech.f32"), speech)
    with torch.no_grad():
        mel = log_mel(speech.astype(np.float64))
        save(os.path.join(out, "mel.f32"), mel.numpy())
        encoded = encode(w, mel.to(torch.float32).to(D))
        save(os.path.join(out, "encoded.f32"), encoded.numpy())

        # Prediction-network outputs after the start and three tokens, and the joint of frame 3.
        steps = [None, 5, 17, 3]
        zero = [torch.zeros(PRED, dtype=D) for _ in range(PRED_LAYERS)]
        state = (zero, list(zero))
        preds, logits = [], []
        for token in steps:
            pred, state = predict(w, token, state)
            preds.append(pred.numpy())
            logits.append(joint(w, encoded[3], pred).numpy())
        save(os.path.join(out, "steps.f32"), np.concatenate(preds + logits))

        tokens = greedy(w, encoded)
        silence = np.zeros(RATE, dtype=np.float32)
        short = speech[: RATE // 10]
        silent_tokens = greedy(w, encode(w, log_mel(silence.astype(np.float64)).to(torch.float32).to(D)))
        short_tokens = greedy(w, encode(w, log_mel(short.astype(np.float64)).to(torch.float32).to(D)))
        # Two tokens of the same bias whose output rows lie 2^-11 apart (relative), below what
        # bfloat16 resolves: rounded, the rows are equal; the stored weights always prefer TIE[1]
        # (every weight of TIE[0] is positive and the joint's hidden units are never negative).
        tie = dict(w)
        rows = tie["joint.joint_net.2.weight"].clone()
        bias = tie["joint.joint_net.2.bias"].clone()
        first = (0.05 + 0.25 * torch.rand(JOINT, generator=torch.Generator().manual_seed(7), dtype=D))
        first = first.to(torch.bfloat16).to(D)
        rows[TIE[0]] = first
        rows[TIE[1]] = first * (1.0 + 2.0 ** -11)
        bias[TIE[0]] = bias[TIE[1]] = 2.5
        tie["joint.joint_net.2.weight"], tie["joint.joint_net.2.bias"] = rows, bias
        write_model(os.path.join(out, "near-tie"), tie, cfg)
        tie_tokens = greedy(tie, encode(tie, mel.to(torch.float32).to(D)))
    with open(os.path.join(out, "expected.json"), "w") as f:
        json.dump({"tokens": tokens, "text": text_of(tokens), "steps": [-1 if s is None else s for s in steps],
                   "silence": silent_tokens, "short": short_tokens, "nearTie": tie_tokens, "tie": TIE},
                  f, ensure_ascii=False)

    # Folders a loader must refuse.
    def damaged(case, change_weights=None, change_config=None, drop_config=False):
        folder = os.path.join(out, "damaged", case)
        ww = dict(w)
        cc = json.loads(json.dumps(cfg))
        if change_weights:
            change_weights(ww)
        if change_config:
            change_config(cc)
        write_model(folder, ww, cc)
        if drop_config:
            os.remove(os.path.join(folder, "config.json"))

    damaged("missing-tensor", change_weights=lambda ww: ww.pop("encoder.layers.1.self_attn.linear_pos.weight"))
    damaged("wrong-shape", change_weights=lambda ww: ww.__setitem__(
        "joint.enc.weight", torch.zeros(JOINT, WIDTH + 1, dtype=D)))
    damaged("no-config", drop_config=True)
    damaged("short-vocabulary", change_config=lambda cc: cc["joint"].__setitem__("vocabulary", VOCABULARY[:-1]))
    damaged("not-tdt", change_config=lambda cc: cc["decoding"].__setitem__("model_type", "rnnt"))
    print("tokens", len(tokens), "frames", encoded.shape[0], "text", repr(text_of(tokens)))


if __name__ == "__main__":
    main()
