def greet(name):
    """Say hello to someone."""
    return "hello " + name


print(greet("you"))
print(undefined_name)
