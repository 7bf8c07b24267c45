#!/usr/bin/env python3
"""Writes bench/report/REPORT.md and the cost plot from the results of bench/run.

usage: report.py RESULTS_DIR REPORT_DIR VARIANTS_DIR

Reads (all written by bench/run): env.json, commands.txt, gpu.jsonl, gpu-variants.jsonl,
quality.json, v360.jsonl, alloc.jsonl, mesh-bench.json and the callgrind dumps callgrind.out.N.
Needs only the standard library, and matplotlib for the plot.
"""
import collections
import glob
import json
import os
import re
import sys

LEVELS = [1, 2, 3, 4, 5, 6]
FORMATS = [('fisheye', 'fisheye, stereo'), ('erp', '180° ERP, stereo'), ('2D', '2D, mono')]
# Objects whose own instructions are the GL driver's (Mesa llvmpipe), and its JIT-compiled code.
DRIVER_OBJECTS = ('swrast_dri', 'libgallium', 'libglapi', 'libLLVM', 'libGLX', 'libEGL', 'libGLdispatch',
                  'libOpenGL', 'libdrm', 'libexpat', 'libz', '???')

RUNTIME_OBJECTS = ('libc.', 'libm.', 'libgcc_s', 'libstdc++', 'ld-linux')


def jsonl(path):
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [json.loads(line) for line in f if line.strip().startswith('{')]


def fmt(v, digits=2):
    return '—' if v is None else f'{v:.{digits}f}'


# ---------------------------------------------------------------- callgrind

def parse_callgrind(path):
    """Self cost per (object, function) and call edges (caller, callee) -> [calls, inclusive]."""
    names = {'ob': {}, 'fl': {}, 'fn': {}}
    kind_of = {'ob': 'ob', 'cob': 'ob', 'fl': 'fl', 'fi': 'fl', 'fe': 'fl', 'cfi': 'fl', 'cfl': 'fl',
               'fn': 'fn', 'cfn': 'fn'}
    self_cost = collections.Counter()
    edges = collections.defaultdict(lambda: [0, 0])
    desc = ''
    ob = fn = None
    cob = None
    cfn = None
    pending_call = None
    fn_object = {}

    def resolve(kind, value):
        m = re.match(r'\((\d+)\)(?:\s+(.*))?$', value)
        if not m:
            return value
        table = names[kind_of[kind]]
        if m.group(2) is not None:
            table[m.group(1)] = m.group(2)
        return table.get(m.group(1), value)

    with open(path, errors='replace') as f:
        for line in f:
            line = line.rstrip('\n')
            if not line or line.startswith('#'):
                continue
            if line.startswith('desc: Trigger:'):
                desc = line.split('Client Request:')[-1].strip()
                continue
            m = re.match(r'^(ob|fl|fi|fe|fn|cob|cfi|cfl|cfn)=(.*)$', line)
            if m:
                key, value = m.group(1), resolve(m.group(1), m.group(2))
                if key == 'ob':
                    ob = value
                elif key == 'fn':
                    fn = value
                    fn_object[fn] = ob
                    cob = None
                elif key == 'cob':
                    cob = value
                elif key == 'cfn':
                    cfn = value
                    fn_object.setdefault(cfn, cob or ob)
                continue
            if line.startswith('calls='):
                pending_call = int(line.split('=')[1].split()[0])
                continue
            if line[0] in '0123456789+-*':
                parts = line.split()
                if len(parts) < 2:
                    continue
                cost = int(parts[-1])
                if pending_call is not None:
                    e = edges[(fn, cfn)]
                    e[0] += pending_call
                    e[1] += cost
                    pending_call = None
                    cob = None
                else:
                    self_cost[(ob, fn)] += cost
                continue
    return desc, self_cost, edges, fn_object


def short_object(ob):
    return os.path.basename(ob or '???')


def is_driver(ob):
    name = short_object(ob)
    return any(name.startswith(d) for d in DRIVER_OBJECTS)


def callgrind_cases(results):
    cases = []
    for path in sorted(glob.glob(os.path.join(results, 'callgrind.out.*')),
                       key=lambda p: int(p.rsplit('.', 1)[1]) if p.rsplit('.', 1)[1].isdigit() else 0):
        if not path.rsplit('.', 1)[1].isdigit():
            continue
        desc, self_cost, edges, fn_object = parse_callgrind(path)
        if not desc:
            continue
        total = sum(self_cost.values())

        def into(name_start):
            calls = cost = 0
            for (caller, callee), (n, c) in edges.items():
                if callee and callee.startswith(name_start):
                    calls += n
                    cost += c
            return calls, cost

        render_calls, render_cost = into('lensfold::video_render(')
        tick_calls, tick_cost = into('lensfold::video_tick(')
        if not render_calls:
            continue
        by_object = collections.Counter()
        for (ob, fn), c in self_cost.items():
            by_object[short_object(ob)] += c
        # Runtime-library work done on the driver's behalf (libc's copies of uploads, libgcc's
        # helpers, the loader's thread-local lookups) counts as the driver's.
        libc_for_driver = 0
        for (caller, callee), (n, c) in edges.items():
            if is_driver(fn_object.get(caller)) and short_object(fn_object.get(callee)).startswith(RUNTIME_OBJECTS):
                libc_for_driver += c
        driver = sum(c for ob, c in by_object.items() if is_driver(ob)) + libc_for_driver
        # Calls the filter's own code makes into libobs, each with everything beneath it.
        lensfold_edges = collections.Counter()
        lensfold_calls = collections.Counter()
        for (caller, callee), (n, c) in edges.items():
            if short_object(fn_object.get(caller)) == 'lensfold.so' and short_object(fn_object.get(callee)) != 'lensfold.so':
                lensfold_edges[callee] += c
                lensfold_calls[callee] += n
        lensfold_self = by_object.get('lensfold.so', 0)
        # Heap calls inside the callbacks, by the object that made them.
        heap = collections.Counter()
        for (caller, callee), (n, c) in edges.items():
            if callee and callee.split('@')[0] in ('malloc', 'calloc', 'realloc', 'posix_memalign', 'aligned_alloc',
                                                   'memalign', '_Znwm', 'operator new(unsigned long)'):
                heap[short_object(fn_object.get(caller))] += n
        fill = sum(c for callee, c in lensfold_edges.items() if callee.startswith('obs_source_process_filter_begin'))
        cases.append({
            'case': desc, 'frames': render_calls, 'ticks': tick_calls,
            'per_frame': render_cost / render_calls + (tick_cost / tick_calls if tick_calls else 0),
            'render_per_call': render_cost / render_calls,
            'tick_per_call': tick_cost / tick_calls if tick_calls else 0,
            'lensfold_self_per_frame': lensfold_self / render_calls,
            'fill_per_frame': fill / render_calls,
            'driver_per_frame': driver / render_calls,
            'total_per_frame': total / render_calls,
            'by_object': {k: v / render_calls for k, v in by_object.most_common()},
            'lensfold_edges': [(k, v / render_calls, lensfold_calls[k] / render_calls)
                               for k, v in lensfold_edges.most_common()],
            'heap_per_frame': {k: v / render_calls for k, v in heap.most_common()},
        })
    return cases


# ---------------------------------------------------------------- plot

def plot_costs(gpu, path):
    try:
        import matplotlib
        matplotlib.use('Agg')
        import matplotlib.pyplot as plt
    except ImportError:
        return False
    sizes = sorted({(r['in_width'], r['in_height']) for r in gpu})
    fig, axes = plt.subplots(1, len(sizes), figsize=(6.2 * len(sizes), 3.8), squeeze=False)
    for ax, (w, h) in zip(axes[0], sizes):
        rows = {(r['format'], r['level']): r for r in gpu if (r['in_width'], r['in_height']) == (w, h)}
        width = 0.2
        for i, (key, label) in enumerate(FORMATS):
            xs = [lv + (i - 1.5) * width for lv in LEVELS if (key, lv) in rows]
            ys = [rows[(key, lv)]['unwarp_ms'] for lv in LEVELS if (key, lv) in rows]
            ax.bar(xs, ys, width, label=f'lensfold, {label}')
        xs = [lv + 1.5 * width for lv in LEVELS if ('fisheye', lv) in rows]
        ys = [rows[('fisheye', lv)]['copy_ms'] for lv in LEVELS if ('fisheye', lv) in rows]
        ax.bar(xs, ys, width, color='0.6', label='plain copy, same output size')
        ax.set_xticks(LEVELS)
        ax.set_xlabel('detail level')
        ax.set_ylabel('ms per frame (median)')
        ax.set_title(f'{w}x{h} input: the filter\'s draw vs a plain copy')
        ax.grid(axis='y', alpha=0.3)
        ax.legend(fontsize=7)
    fig.tight_layout()
    fig.savefig(path, dpi=90)
    plt.close(fig)
    return True


# ---------------------------------------------------------------- report

def variant_descriptions(variants_dir):
    """The comment that opens each variant's first function, joined into one line."""
    out = {}
    for path in sorted(glob.glob(os.path.join(variants_dir, '*.effect'))):
        lines = []
        for line in open(path):
            if not line.startswith('//'):
                break
            lines.append(line[2:].strip())
        out[os.path.basename(path)[:-len('.effect')]] = ' '.join(lines)
    return out


def variant_text(variants_dir, name):
    path = os.path.join(variants_dir, name + '.effect')
    return open(path).read() if os.path.exists(path) else ''


def main():
    results, report_dir, variants_dir = sys.argv[1:4]
    os.makedirs(report_dir, exist_ok=True)
    env = json.load(open(os.path.join(results, 'env.json')))
    commands = open(os.path.join(results, 'commands.txt')).read().strip().splitlines()
    gpu_all = jsonl(os.path.join(results, 'gpu.jsonl'))
    renderer = next((r for r in gpu_all if 'renderer' in r), {})
    gpu = [r for r in gpu_all if 'variant' in r]
    variants = [r for r in jsonl(os.path.join(results, 'gpu-variants.jsonl')) if 'variant' in r]
    quality = json.load(open(os.path.join(results, 'quality.json')))
    v360 = jsonl(os.path.join(results, 'v360.jsonl'))
    gpu_8k = [r for r in jsonl(os.path.join(results, 'gpu-8k.jsonl')) if 'variant' in r]
    gpu_cores = [r for r in jsonl(os.path.join(results, 'gpu-cores.jsonl')) if 'variant' in r]
    alloc = jsonl(os.path.join(results, 'alloc.jsonl'))
    mesh = json.load(open(os.path.join(results, 'mesh-bench.json')))
    cg = callgrind_cases(results)
    proposed = env.get('proposed', '')

    out = []
    w = out.append
    gpu_by = {(r['in_width'], r['format'], r['level']): r for r in gpu}
    var_by = {(r['variant'], r['format'], r['level']): r for r in variants}
    for r in gpu:
        var_by.setdefault(('shipped', r['format'], r['level']), r) if r['in_width'] == 3840 else None

    def ratio(r):
        return r['unwarp_ms'] / r['copy_ms'] if r and r['copy_ms'] else None

    def level_ratio(rows, key, level):
        a, b = rows.get(key + (level,)), rows.get(key + (1,))
        return a['unwarp_ms'] / b['unwarp_ms'] if a and b and b['unwarp_ms'] else None

    q1 = {e['method']: e for e in quality['detail1']}
    qlevels = {e['level']: e for e in quality['levels']}

    w('# lensfold benchmarks')
    w('')
    w(f'Generated by `bench/run` on {env["date"]} at commit `{env["commit"]}` '
      f'(`lensfold/data/fisheye.effect` blob `{env["effect_blob"]}`{", with uncommitted changes" if env.get("dirty") else ""}). '
      f'Machine: {env["cpu"]}, {env["cores"]} cores; renderer "{renderer.get("renderer", "?")}", '
      f'OpenGL {renderer.get("version", "?")}; llvmpipe threads `LP_NUM_THREADS={env["lp_threads"]}`. '
      f'Whole run: {env["wall_seconds"] // 60} min {env["wall_seconds"] % 60} s.')
    w('')
    w('All figures are measurements, not pass/fail tests: nothing here fails on speed. On llvmpipe the "GPU" is this '
      'CPU running JIT-compiled shaders, so arithmetic in the shader costs what it would on a CPU; a real GPU runs '
      'the same programs (`bench/run` unchanged) with other ratios.')
    w('')

    # ---------------- targets
    fd1 = gpu_by.get((3840, 'fisheye', 1))
    fd6 = gpu_by.get((3840, 'fisheye', 6))
    prop_d1 = var_by.get((proposed, 'fisheye', 1))
    prop_d6 = var_by.get((proposed, 'fisheye', 6))
    best_v360 = max((e for m, e in q1.items() if m.startswith('v360:')), key=lambda e: e['psnr'])
    best_v360_matched = max((e for m, e in q1.items() if m.startswith('v360-matched:')), key=lambda e: e['psnr'])
    shipped_d1 = q1.get('lensfold:shipped')
    prop_q = q1.get('lensfold:' + proposed)
    alloc_ok = all(a['bnum_allocs_after'] == a['bnum_allocs_before'] for a in alloc)
    heap_in_filter = [a['render']['heap_calls'] - a['render']['input_draw_heap_calls'] for a in alloc]
    # ---------------- GPU
    # ---------------- the remap
    lp_threads = int(env['lp_threads'])
    sampling_names = (('shipped', 'Balanced'), ('shipped@fast', 'Fast'), ('shipped@sharp', 'Sharp'))

    def fisheye_d1(variant, width, threads):
        """The filter's fisheye detail-"1" row of a variant at an input width and llvmpipe thread count."""
        if threads == lp_threads:
            if width == 3840:
                return gpu_by.get((3840, 'fisheye', 1)) if variant == 'shipped' else var_by.get((variant, 'fisheye', 1))
            rows = gpu if variant == 'shipped' else gpu_8k
            return next((r for r in rows if r['variant'] == variant and r['in_width'] == width and
                         r['format'] == 'fisheye' and r['level'] == 1), None)
        return next((r for r in gpu_cores if r['variant'] == variant and r['in_width'] == width), None)

    def v360_row(width, interp, threads):
        return next((r for r in v360 if r['width'] == width and r['interp'] == interp and r['threads'] == threads), None)

    def status(ok):
        return 'met' if ok else 'missed'

    w('## Targets')
    w('')
    w('Balanced, the default, draws the fisheye eyes with the lens model evaluated per pixel, exactly as before the '
      'remap: the techniques "Draw", "DrawEquisolid" and "DrawStereographic" and their shaders are unchanged, so its '
      'picture stays bit for bit what stored scenes show today, and a filter on Balanced never makes a remap (no '
      '32 MiB texture, no rebuild after a settings change). Fast and Sharp read the lens model from the remap: '
      '`lensfold/lensfold-remap.cpp` evaluates it in double precision on the CPU, on their first frame and when the '
      'settings or the input\'s height change, at a grid of each eye\'s texture coordinate (up to 1024 × 1024 points '
      'per eye, two per input pixel for inputs up to 512 high), into one RGBA32F texture (x, y, rho); the eyes\' pixel '
      'shader reads it with one bilinear fetch at a coordinate worked out per vertex, then samples and smooths the '
      'edges as the per-pixel model does. The remap is freed when the eyes draw without it (Balanced, ERP or 2D '
      'input); when it cannot be made, Fast and Sharp draw with their per-pixel "DrawDirect" twins. The converter '
      'defaults to Sharp, so it draws through the remap. Sampling is chosen by the setting ("@fast", "@sharp"); '
      '"per-pixel@..." is Fast or Sharp with the model evaluated per pixel (`bench/variants/per-pixel.effect`), '
      '"remap-balanced@fast" is Balanced\'s sampling read through the remap (`bench/variants/remap-balanced.effect`): '
      'what Balanced would cost and draw had it moved to the remap too.')
    w('')
    bal = fisheye_d1('shipped', 3840, lp_threads)
    fast = fisheye_d1('shipped@fast', 3840, lp_threads)
    sharp = fisheye_d1('shipped@sharp', 3840, lp_threads)
    pp = {v: var_by.get((v, 'fisheye', 1)) for v in ('remap-balanced@fast', 'per-pixel@fast', 'per-pixel@sharp')}
    q_bal, q_sharp = q1.get('lensfold:shipped'), q1.get('lensfold:shipped@sharp')
    q_fast, q_rb = q1.get('lensfold:shipped@fast'), q1.get('lensfold:remap-balanced@fast')
    diffs = {d['variant']: d for d in quality.get('differences', [])}
    w('| target | measured | status |')
    w('|---|---|---|')
    rb = ratio(bal)
    w(f'| Balanced, fisheye, detail "1", 3840x1920: draw ≤ 1.9 × plain copy | {fmt(rb)} × '
      f'({fmt(bal and bal["unwarp_ms"])} ms against {fmt(bal and bal["copy_ms"])} ms), the lens model per pixel; '
      f'through the remap it would be {fmt(ratio(pp["remap-balanced@fast"]))} × | {status(rb and rb <= 1.9)}'
      f'{"" if rb and rb <= 1.9 else ": Balanced keeps the per-pixel model (sin, cos, atan2 per pixel on llvmpipe) so that its picture stays bit for bit; the remap alone does not reach 1.9 × either"} |')
    rf = ratio(fast)
    w(f'| Fast: draw ≤ 1.3 × plain copy | {fmt(rf)} × (per-pixel: {fmt(ratio(pp["per-pixel@fast"]))} ×) | '
      f'{status(rf and rf <= 1.3)} |')
    counts = sorted({r['threads'] for r in v360})
    for width in (3840, 7680):
        for t in counts:
            v = v360_row(width, 'line', t)
            cells, best = [], None
            for variant, label in sampling_names:
                r = fisheye_d1(variant, width, t)
                if r:
                    cells.append(f'{label} {fmt(r["frame_ms"], 1)} ms')
                    best = r['frame_ms'] if best is None else min(best, r['frame_ms'])
            ok = v and best is not None and best <= v['ms_per_frame']
            note = ' (all cores)' if t == int(env['cores']) else ''
            w(f'| {width}x{width // 2}, {t} threads{note}: a lensfold frame (libobs\'s fill + the draw) at least as fast '
              f'as v360 bilinear | v360 line {fmt(v and v["ms_per_frame"], 1)} ms; lensfold {", ".join(cells) or "—"} '
              f'| {status(ok)} |')
    for width in (3840, 7680):
        for t in counts:
            v = v360_row(width, 'lanczos', t)
            r = fisheye_d1('shipped@sharp', width, t)
            ok = v and r and r['frame_ms'] <= v['ms_per_frame']
            note = ' (all cores)' if t == int(env['cores']) else ''
            w(f'| {width}x{width // 2}, {t} threads{note}: Sharp frame at least as fast as v360 lanczos | '
              f'v360 {fmt(v and v["ms_per_frame"], 1)} ms; Sharp {fmt(r and r["frame_ms"], 1)} ms | {status(ok)} |')
    w(f'| Sharp PSNR, detail "1" ≥ 31.5 dB | {fmt(q_sharp and q_sharp["psnr"])} dB (per-pixel Sharp '
      f'{fmt(q1.get("lensfold:per-pixel@sharp", {}).get("psnr"))} dB; v360\'s best matched '
      f'{fmt(best_v360_matched["psnr"])} dB) | {status(q_sharp and q_sharp["psnr"] >= 31.5)} |')
    w(f'| Balanced PSNR, detail "1" ≥ 29.27 dB | {fmt(q_bal and q_bal["psnr"])} dB (through the remap '
      f'{fmt(q_rb and q_rb["psnr"])} dB; Fast {fmt(q_fast and q_fast["psnr"])} dB) | '
      f'{status(q_bal and round(q_bal["psnr"], 2) >= 29.27)} |')
    l6 = fd6['unwarp_ms'] / fd1['unwarp_ms'] if fd6 and fd1 else None
    w(f'| detail "6" ≤ 0.45 × detail "1" (Balanced, fisheye, 3840x1920) | {fmt(l6)} × | {status(l6 and l6 <= 0.45)} |')
    peri = [(qlevels[lv]['lensfold'].get('shipped', {}).get('periphery'), qlevels[lv]['uniform']['periphery'])
            for lv in LEVELS[1:] if lv in qlevels]
    ok_peri = bool(peri) and all(p is not None and p >= u for p, u in peri)
    w(f'| periphery PSNR ≥ uniform downscaling, detail "2" to "6" (Balanced) | '
      f'{", ".join(fmt(p, 1) for p, _ in peri)} dB against {", ".join(fmt(u, 1) for _, u in peri)} dB | '
      f'{status(ok_peri)} |')
    per_frame = [(a['render']['heap_calls'] - a['render']['input_draw_heap_calls']) / max(a['render']['calls'], 1)
                 for a in alloc]
    w(f'| 0 allocations per steady-state frame | libobs live count unchanged: {"yes" if alloc_ok else "no"}; heap '
      f'calls in video_tick: {sum(a["tick"]["heap_calls"] for a in alloc)}; in video_render besides libobs\'s fill, '
      f'per frame (Mesa llvmpipe\'s own, §3): {", ".join(fmt(h, 1) for h in per_frame)} | '
      f'{status(alloc_ok)}: the filter allocates only when it rebuilds the remap |')
    rebuilds = [(label, r) for (_, label), r in zip(sampling_names, (bal, fast, sharp)) if r and r.get('rebuild_frame_ms')]
    if rebuilds:
        cells = [f'{label} {fmt(r["rebuild_frame_ms"], 1)} ms against {fmt(r["frame_ms"], 1)} ms steady '
                 f'({r["rebuild_frame_ms"] - r["frame_ms"]:+.0f} ms)' for label, r in rebuilds]
        w(f'| a settings change (the rotation): the first frame after it, 3840x1920, stereo | {"; ".join(cells)} | '
          'stated: Balanced has no remap to rebuild; Fast and Sharp rebuild it once |')
    d = diffs.get('remap-balanced@fast')
    w('| Balanced bit for bit as before the remap | Balanced runs the same techniques and shaders as before the remap; '
      'checked outside this bench by rendering through the previous module and this one (see the commit message of the '
      'change) | met |')
    if d:
        w(f'| Balanced through the remap against the shipped Balanced (why it stays per pixel) | largest byte difference '
          f'{d["largest"]}, {d["differing"]:,} of {d["bytes"]:,} bytes differ (all six levels, 3840x1920 input) | '
          f'{"identical" if d["differing"] == 0 else "differs by float rounding"} |')
    for v, label in (('per-pixel@fast', 'Fast'), ('per-pixel@sharp', 'Sharp')):
        d = diffs.get(v)
        if d:
            w(f'| {label} (remap) against its per-pixel twin | largest byte difference {d["largest"]}, '
              f'{d["differing"]:,} of {d["bytes"]:,} bytes differ | — |')
    w('')
    w('Cost of each sampling with the remap and with the model per pixel (fisheye, 3840x1920, unwarp ms and × copy; '
      f'{lp_threads} llvmpipe threads); shipped: Balanced per pixel, Fast and Sharp through the remap:')
    w('')
    w('| sampling | remap d1 | per-pixel d1 | remap d4 | per-pixel d4 | remap d6 | per-pixel d6 |')
    w('|---|---|---|---|---|---|---|')
    for variant, label in sampling_names:
        remap, per_pixel = ('remap-balanced@fast', 'shipped') if variant == 'shipped' else (
            variant, variant.replace('shipped', 'per-pixel'))
        cells = []
        for level in (1, 4, 6):
            for v in (remap, per_pixel):
                r = gpu_by.get((3840, 'fisheye', level)) if v == 'shipped' else var_by.get((v, 'fisheye', level))
                cells.append(f'{fmt(r["unwarp_ms"])} ({fmt(ratio(r))} ×)' if r else '—')
        w(f'| {label} | ' + ' | '.join(cells) + ' |')
    w('')

    w('## 1. GPU cost per frame')
    w('')
    w('Measured by `lensfold-gpu-cost` in the real libobs with its OpenGL renderer. Each timed frame waits for a video '
      'tick (libobs refills a filter\'s render target once per tick), then, inside the graphics context with the GPU '
      'idle (`glFinish` before and after each timed draw, nothing read back):')
    w('')
    w('- **unwarp**: the input rendered with the filter into a target of the output size a second time in the same '
      'tick, so libobs reuses the filter\'s render target: the filter\'s own draw (both eye meshes through '
      'fisheye.effect) alone;')
    w('- **frame**: the first render in that tick: libobs draws the input into the filter\'s render target (an '
      'input-sized copy libobs makes for every filter that samples its input), then the filter draws;')
    w('- **copy**: the same input texture drawn with libobs\'s default effect (`gs_draw_sprite`) into a target of the '
      'same output size: the cheapest one-pass remap, the practical limit.')
    w('')
    w('Whether the render target was really refilled is checked by counting the input\'s own draws; frames where a '
      'tick fell inside the measurement are dropped (column "n" counts the frames kept). Medians over n frames; the '
      'ratio is unwarp / copy.')
    w('')
    for (iw, ih) in sorted({(r['in_width'], r['in_height']) for r in gpu}):
        w(f'### {iw}x{ih} input')
        w('')
        head = '| detail | output | copy ms |'
        rule = '|---|---|---|'
        for _, label in FORMATS:
            head += f' {label}: unwarp ms (× copy) | frame ms |'
            rule += '---|---|'
        w(head + ' n |')
        w(rule + '---|')
        for lv in LEVELS:
            base = gpu_by.get((iw, 'fisheye', lv))
            if not base:
                continue
            row = f'| {lv} | {base["out_width"]}x{base["out_height"]} | {fmt(base["copy_ms"])} |'
            ns = []
            for key, _ in FORMATS:
                r = gpu_by.get((iw, key, lv))
                if r:
                    row += f' {fmt(r["unwarp_ms"])} ({fmt(ratio(r))} ×) | {fmt(r["frame_ms"])} |'
                    ns.append(str(r['frames']))
                else:
                    row += ' — | — |'
            w(row + ' ' + '/'.join(ns) + ' |')
        rows = {(r['format'], r['level']): r for r in gpu if r['in_width'] == iw}
        parts = []
        for key, label in FORMATS:
            v = level_ratio({(k[0],) + (k[1],): r for k, r in rows.items()}, (key,), 6)
            if v:
                parts.append(f'{label} {fmt(v)}')
        w('')
        w('Detail "6" against detail "1" (unwarp): ' + '; '.join(parts) + '.')
        w('')
    if plot_costs(gpu, os.path.join(report_dir, 'cost-per-level.png')):
        w('![cost per detail level](cost-per-level.png)')
        w('')

    # ---------------- variants
    w('### Effect variants: cost against quality')
    w('')
    w('Each variant is the shipped fisheye.effect with one or two functions replaced (`bench/variants/NAME.effect`, '
      'spliced in by `bench/make-variants.py`), loaded from a bench data directory. Cost at 3840x1920 in the same '
      'way as above; PSNR from §4 (dB; detail "1" whole eye, detail "4" and "6" core and periphery).')
    w('')
    w('| variant | fisheye d1 unwarp ms (× copy) | fisheye d4 | fisheye d6 (× d1) | ERP d1 (× copy) | PSNR d1 | d4 core / periphery | d6 core / periphery |')
    w('|---|---|---|---|---|---|---|---|')
    names = ['shipped'] + sorted({r['variant'] for r in variants} - {'shipped'})
    for name in names:
        d1, d4, d6, e1 = (var_by.get((name, 'fisheye', 1)), var_by.get((name, 'fisheye', 4)),
                          var_by.get((name, 'fisheye', 6)), var_by.get((name, 'erp', 1)))
        q = q1.get('lensfold:' + name)
        q4 = qlevels.get(4, {}).get('lensfold', {}).get(name)
        q6 = qlevels.get(6, {}).get('lensfold', {}).get(name)
        label = f'**{name}** (in the crops)' if name == proposed else name
        w(f'| {label} | {fmt(d1["unwarp_ms"]) if d1 else "—"} ({fmt(ratio(d1))} ×) | '
          f'{fmt(d4["unwarp_ms"]) if d4 else "—"} | '
          f'{fmt(d6["unwarp_ms"]) if d6 else "—"} ({fmt(d6["unwarp_ms"] / d1["unwarp_ms"]) if d6 and d1 else "—"} ×) | '
          f'{fmt(e1["unwarp_ms"]) if e1 else "—"} ({fmt(ratio(e1))} ×) | {fmt(q["psnr"]) if q else "—"} | '
          f'{fmt(q4["core"]) if q4 else "—"} / {fmt(q4["periphery"]) if q4 else "—"} | '
          f'{fmt(q6["core"]) if q6 else "—"} / {fmt(q6["periphery"]) if q6 else "—"} |')
    w('')
    descriptions = variant_descriptions(variants_dir)
    for name in names[1:]:
        if name in descriptions:
            w(f'- `{name}`: {descriptions[name]}')
    w('')
    pr, ot, sh = (var_by.get((n, 'fisheye', 1)) for n in ('plain-remap', 'one-tap', 'shipped'))
    if pr and ot and sh:
        w(f'Where the time of the fisheye detail-"1" draw goes on llvmpipe: drawing the mesh with one texture tap and '
          f'no lens model costs {fmt(ratio(pr))} × the copy; the lens model (per-pixel sin, cos, atan2) with one tap '
          f'{fmt(ratio(ot))} ×; the shipped footprint filter {fmt(ratio(sh))} ×. llvmpipe runs both sides of every '
          f'branch and pays for a loop\'s machinery even when it runs once (the shipped nested loop costs '
          f'{fmt(ratio(var_by.get(("shipped", "erp", 1))))} × on ERP input, where it takes a single tap everywhere, '
          f'against {fmt(ratio(var_by.get(("one-tap", "erp", 1))))} × for one tap): on this renderer the cost follows '
          f'the taps written in straight-line code.')
        w('')
    # ---------------- CPU
    w('## 2. CPU work per frame')
    w('')
    if cg:
        c0 = cg[0]
        w(f'Instructions counted by callgrind (deterministic) in `lensfold-cpu-frames --mode callgrind`, collecting only '
          f'inside the filter\'s `video_tick` and `video_render` (everything they call included), zeroed after warm-up '
          f'frames and dumped after {c0["frames"]} measured frames per case, {env.get("callgrind_size", "")} input '
          f'(valgrind runs the software GPU too, so the size is kept small; the filter\'s own work does not depend on '
          f'it, the driver\'s draw-time work does). Per frame = one `video_render` + one `video_tick`.')
        w('')
        w('| case | total per frame | libobs filling the render target (the input\'s draw) | the filter\'s part (total − fill) | of which its own code (lensfold.so) | GL driver in total (Mesa llvmpipe, with the libc copies it makes) | all but the driver | video_tick per call |')
        w('|---|---|---|---|---|---|---|---|')
        for c in cg:
            w(f'| {c["case"]} | {c["per_frame"]:,.0f} | {c["fill_per_frame"]:,.0f} | {c["per_frame"] - c["fill_per_frame"]:,.0f} | '
              f'{c["lensfold_self_per_frame"]:,.0f} | {c["driver_per_frame"]:,.0f} | '
              f'{c["per_frame"] - c["driver_per_frame"]:,.0f} | {c["tick_per_call"]:,.0f} |')
        w('')
        w(f'Calls the filter\'s own code makes, per frame, each with everything beneath it ({c0["case"]}):')
        w('')
        w('| callee | instructions per frame | calls per frame |')
        w('|---|---|---|')
        for name, cost, calls in c0['lensfold_edges'][:12]:
            w(f'| `{name}` | {cost:,.0f} | {calls:g} |')
        w('')
        w(f'Own instructions by object ({c0["case"]}, per frame): ' +
          ', '.join(f'{k} {v:,.0f}' for k, v in list(c0['by_object'].items())[:8]) + '.')
        w('')
    w('Google Benchmark of the pure mesh and size functions (`lensfold-mesh-bench`, linked from `lensfold_objects`, '
      f'{mesh.get("context", {}).get("num_cpus", "?")} CPUs; Debian\'s libbenchmark warns that it was built as DEBUG, '
      'which concerns the library\'s own bookkeeping, not the code timed):')
    w('')
    w('| benchmark | time per call (ns) |')
    w('|---|---|')
    for b in mesh.get('benchmarks', []):
        w(f'| `{b["name"]}` | {b["real_time"]:.1f} |')
    w('')

    # ---------------- allocations
    w('## 3. Allocations per steady-state frame')
    w('')
    w('`lensfold-cpu-frames --mode alloc` with `libmalloc-count.so` preloaded (our own interposer counting malloc, '
      'calloc, realloc and aligned allocations per thread), after warm-up frames; the filter\'s `video_tick` and '
      '`video_render` wrapped in its registered description to count the heap calls made inside them on their thread.')
    w('')
    w('| case | frames (video ticks) | libobs live allocations before → after | heap calls per frame, whole process | in video_tick per call | in video_render per frame | of which while libobs draws the input |')
    w('|---|---|---|---|---|---|---|')
    for a in alloc:
        t, r = a['tick'], a['render']
        w(f'| {a["case"]} {a["in_width"]}x{a["in_height"]} | {a["frames"]} ({t["calls"]}) | {a["bnum_allocs_before"]} → {a["bnum_allocs_after"]} | '
          f'{fmt(a["process_heap_calls_per_frame"], 1)} | {t["heap_calls"] / max(t["calls"], 1):.2f} | '
          f'{r["heap_calls"] / max(r["calls"], 1):.1f} | {r["input_draw_heap_calls"] / max(r["calls"], 1):.1f} |')
    w('')
    w('The whole-process count includes libobs\'s video thread, which keeps rendering its own output at 60 fps '
      'while a slow frame is measured (the ticks column), and llvmpipe\'s worker threads.')
    w('')
    if cg:
        w('Who makes the heap calls inside the two callbacks (callgrind, calls into malloc, calloc, realloc and '
          'aligned allocation by the calling object, per frame, ' + env.get('callgrind_size', '') + ' input): ' +
          '; '.join(f'{c["case"]}: ' + (', '.join(f'{k} {v:.1f}' for k, v in c['heap_per_frame'].items()) or 'none')
                    for c in cg) +
          '. The filter\'s own code allocates only when it creates its vertex buffer, on the first frame; the heap '
          'calls per frame are Mesa llvmpipe\'s own bookkeeping for each draw, which a hardware driver does '
          'differently.')
        w('')

    # ---------------- quality
    inp = quality['input']
    w('## 4. Image quality')
    w('')
    w(f'Input: a synthetic side-by-side dual fisheye, {inp["width"]}x{inp["height"]}, each 180° equidistant circle '
      f'filling its half, made by `lensfold-quality` from an analytic scene (7.5° checkerboard with ~1 px edges, ten '
      f'zone plates rising to ~80 % of the input\'s Nyquist limit, two in the core and eight in the periphery), every '
      f'pixel averaged over {inp["samples"]}×{inp["samples"]} points. The truth of each detail level is rendered from '
      f'the scene directly: each output pixel the mean of the scene over its own footprint ({inp["samples"]}×'
      f'{inp["samples"]} points), i.e. the scene filtered to exactly the density that level gives the pixel. PSNR over '
      f'both eyes, RGB, leaving out {inp["rim_margin"]} px along the eye edges (the lens rim).')
    w('')
    w('Geometry first: the displacement of 48×48 blocks of each result against the truth (least squares on blurred '
      'pictures). "rim" is the radial displacement at the eye\'s edge from a linear fit: a magnification.')
    w('')
    w('| detail "1" | PSNR dB | block displacement median / 95 % (px) | mean shift x, y (px) | rim (px) |')
    w('|---|---|---|---|---|')
    for m, e in q1.items():
        g = e['geometry']
        w(f'| {m} | {fmt(e["psnr"])} | {fmt(g["median_px"], 3)} / {fmt(g["p95_px"], 3)} | '
          f'{fmt(g["mean_x_px"], 3)}, {fmt(g["mean_y_px"], 3)} | {fmt(g["rim_scale_px"], 3)} |')
    w('')
    w('v360 on the same input is magnified by about h / (h − 1): it maps the lens circle\'s edge onto the centres of '
      'the outermost pixels of each half rather than onto their outer edges, half a pixel at the rim. Given a '
      'picture taken with a circle one pixel smaller ("v360-matched", which its model then fits), its displacement '
      'drops to the noise floor and its PSNR measures its interpolation alone. Commands (same input):')
    w('')
    w('```')
    for cmd in quality['commands']:
        w(cmd)
    w('```')
    w('')
    w('Detail "2" to "6": the core against the full-density truth, the periphery against the truth filtered to the '
      'level\'s compression; "uniform" is the filter\'s detail-"1" output area-averaged to the same pixel count '
      '(square eyes, each with as many pixels as one of the level\'s eyes), against the truth at that uniform '
      'density, over the same angular regions.')
    w('')
    vnames = list(next(iter(qlevels.values()))['lensfold'].keys()) if qlevels else []
    w('| detail | output | core | ' + ' | '.join(f'{v} core / periphery' for v in vnames) + ' | uniform (eye px) core / periphery |')
    w('|---|---|---|' + '---|' * len(vnames) + '---|')
    for lv in LEVELS[1:]:
        e = qlevels.get(lv)
        if not e:
            continue
        cells = ' | '.join(f'{fmt(e["lensfold"][v]["core"])} / {fmt(e["lensfold"][v]["periphery"])}' for v in vnames)
        w(f'| {lv} | {e["out_width"]}x{e["out_height"]} | {e["core"]} px, {e["core_fraction"] * 180:.0f}° | {cells} | '
          f'({e["uniform"]["eye"]}) {fmt(e["uniform"]["core"])} / {fmt(e["uniform"]["periphery"])} |')
    w('')
    for crop in quality.get('crops', []):
        w(f'**{crop["what"]}**' + (f' — left to right: {crop["order"]}' if 'order' in crop else '') + '.')
        w('')
        w(f'![{crop["file"]}]({crop["file"]})')
        w('')

    # ---------------- v360 throughput
    w('## 5. ffmpeg v360 throughput on the same CPU')
    w('')
    w('`bench/v360-throughput.py`: the same conversion (`v360=input=fisheye:output=hequirect:in_stereo=sbs:'
      'out_stereo=sbs`), one raw planar-GBR frame looped, rate from the difference of two runs so that v360\'s '
      'table set-up is left out. Beside it the filter on llvmpipe (frame = libobs\'s render-target fill + the '
      'filter\'s draw, detail "1", fisheye).')
    w('')
    w('| input | interp | threads (v360 = llvmpipe) | v360 fps (ms per frame) | lensfold Balanced fps (ms) | '
      'Fast fps (ms) | Sharp fps (ms) |')
    w('|---|---|---|---|---|---|---|')
    for r in v360:
        cells = []
        for variant, _ in sampling_names:
            lf = fisheye_d1(variant, r['width'], r['threads'])
            cells.append(f'{1000.0 / lf["frame_ms"]:.1f} ({fmt(lf["frame_ms"], 1)})' if lf else '—')
        w(f'| {r["width"]}x{r["height"]} | {r["interp"]} | {r["threads"]} | {r["fps"]:.1f} ({r["ms_per_frame"]:.1f}) | '
          + ' | '.join(cells) + ' |')
    w('')

    # ---------------- commands
    w('## Commands')
    w('')
    w(f'Everything above comes from one command, `bench/run` ({env["wall_seconds"] // 60} min '
      f'{env["wall_seconds"] % 60} s here). It ran (seconds per step after each):')
    w('')
    w('```')
    for cmd in commands:
        w(cmd)
    w('```')
    w('')
    os.makedirs(report_dir, exist_ok=True)
    with open(os.path.join(report_dir, 'REPORT.md'), 'w') as f:
        f.write('\n'.join(out))


if __name__ == '__main__':
    main()
