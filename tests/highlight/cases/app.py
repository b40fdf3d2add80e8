def f(x):  # comment
    return x // 2 if None else True
s = "unterminated
t = 1
