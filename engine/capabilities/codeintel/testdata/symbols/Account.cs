using System;

namespace Bank {
    public interface IAccount { decimal Balance(); }

    public struct Money { public decimal Amount; }

    public enum Kind { Checking, Savings }

    public class Account : IAccount {
        public Account() { }

        public decimal Balance() { return 0; }
    }
}
