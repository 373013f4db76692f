#!/usr/bin/env python3
"""The status card's reading of a log tail, written the straightforward way with Python's `re`: the
peer the snapshot's cost is held against. Reads <dir>/<mode>.log as the benchmark wrote them and
prints one line per mode: "python-re/<mode> <microseconds per reading, median>".
    snapshot_peer.py DIR [REPETITIONS]"""
import re
import statistics
import sys
import time

TAIL = 262144
START = ["[▶]", "СТАРТ!", "АВТО-режим ВКЛ", "[fishing] работаю", "первый заброс", ">>> ВКЛ"]
STOP = ["[■] СТОП", "Ожидаем F4", "АВТО] выключен", "[fishing] пауза", ">>> ВЫКЛ"]
MANUAL = ("Ручное перемещение: ВКЛ", "Ручное перемещение: ВЫКЛ")
AUTO = ("АВТО-режим ВКЛ", "[AUTO] стоп.")

RULES = {
    "mushroom": [(r"Гриб собран", "Гриб собран — ищу следующий"),
                 (r"Цель:\s*dist=([\d.]+)", "Идёт к грибу • {1} м"),
                 (r"Все грибы .*жду|гуляю", "Ждёт свободный гриб"),
                 (r"перехватил другой игрок", "Цель занята — ищет другую")],
    "farm": [(r"\[✓\]\s*Собрано\s+(\d+)/(\d+)", "Урожай собран • {1}/{2}"),
             (r"Идём собирать|Игрок рядом - собираем", "Собирает урожай"),
             (r"Поливаем \(попытка", "Поливает саженец"),
             (r"Идём поливать|Игрок рядом - поливаем", "Идёт поливать саженец"),
             (r"начальн\w* посадк|посадка", "Высаживает саженцы")],
    "fishing": [(r"🐟.*?(?:#|рыба #)(\d+)", "Рыба #{1} поймана"),
                (r"вываживаю|вываживание:", "Вываживает рыбу"),
                (r"поклёвка!", "Поклёвка — подсекает"),
                (r"перезаброс|первый заброс", "Ждёт поклёвку"),
                (r"смена наживки", "Меняет наживку")],
    "build": [(r"(?:обнаружено|Распознано):\s*([^\r\n(—]+)", "Решает: {1}"),
              (r"Мини-игру .* не вижу", "Ожидает мини-игру")],
    "gym": [(r"\[GYM\]\s*Капча #(\d+):\s*([WASD])", "Решена капча #{1} • {2}"),
            (r"\[GYM\]\s*Упражнение #(\d+)", "Начато упражнение #{1}"),
            (r"следит за упражнением", "Ждёт подсказку E у тренажёра")],
}
# (kind, pattern, flags, prefix): the count of occurrences, or the last number caught.
COUNTERS = {
    "mushroom": ("count", r"Гриб собран", 0, "Собрано: "),
    "farm": ("last", r"\[✓\]\s*Собрано\s+(\d+)/", 0, "Урожай: "),
    "fishing": ("last", r"(?:#|рыба #)(\d+)", 0, "Поймано: "),
    "build": ("count", r"(?:обнаружено|Распознано):", re.IGNORECASE, "Решено: "),
}


def compiled(mode):
    rules = [(re.compile(p, re.IGNORECASE), label) for p, label in RULES[mode]]
    counter = COUNTERS.get(mode)
    if counter:
        counter = (counter[0], re.compile(counter[1], counter[2]), counter[3])
    return rules, counter


def later(on, off, text):
    return max(text.rfind(m) for m in on) > max(text.rfind(m) for m in off)


def reading(path, mode, rules, counter):
    with open(path, "rb") as f:
        f.seek(0, 2)
        f.seek(max(0, f.tell() - TAIL))
        text = f.read().decode("utf-8", "replace")
    started = later(START, STOP, text)
    manual = later(MANUAL[:1], MANUAL[1:], text)
    auto = later(AUTO[:1], AUTO[1:], text)
    best, action = -1, None
    for pattern, label in rules:
        last = None
        for last in pattern.finditer(text):
            pass
        if last is not None and last.start() >= best:
            best = last.start()
            action = re.sub(r"\{(\d)\}", lambda g: (last.group(int(g.group(1))) or "").strip(), label)
    shown = ""
    if mode == "gym":
        exercises = re.findall(r"\[GYM\]\s*Упражнение #(\d+)", text)
        captchas = re.findall(r"\[GYM\]\s*Капча #(\d+)", text)
        shown = f"Упр.: {exercises[-1] if exercises else 0} · капч: {captchas[-1] if captchas else 0}"
    elif counter:
        kind, pattern, prefix = counter
        if kind == "count":
            shown = prefix + str(sum(1 for _ in pattern.finditer(text)))
        else:
            numbers = pattern.findall(text)
            shown = prefix + (numbers[-1] if numbers else "0")
    return started, manual, auto, action, shown


def main():
    folder = sys.argv[1]
    reps = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    for mode in sorted(RULES):
        rules, counter = compiled(mode)
        path = f"{folder}/{mode}.log"
        times = []
        for _ in range(reps):
            t = time.process_time()
            reading(path, mode, rules, counter)
            times.append((time.process_time() - t) * 1e6)
        print(f"python-re/{mode} {statistics.median(times):.1f}")


if __name__ == "__main__":
    main()
